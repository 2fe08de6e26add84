# Compiles a target's files a few at a time as one unit: they share the heavy headers
# (Asio, Beast, json, gtest), whose parsing is most of the work. MAVO_UNITY_LIBS=OFF compiles
# them one by one (a file that cannot share a unit says so with SKIP_UNITY_BUILD_INCLUSION).
function(mavo_unity target)
  if(MAVO_UNITY_LIBS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # Inside a unity file every source counts as a header, where this warning means nothing.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# A library whose sources are every .cpp under src/ (several people add files at once,
# so nobody has to edit a shared list). Nothing is built until a source exists.
# NO_UNITY: its files are compiled one by one.
function(mavo_glob_library name)
  cmake_parse_arguments(L "NO_UNITY" "" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  if(NOT L_NO_UNITY)
    mavo_unity(${name})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE} mavo_options)
endfunction()

# One test program per folder of tests, under one CTest label.
function(mavo_glob_tests name label dir)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(_srcs AND MAVO_TESTS)
    mavo_add_test(${name} ${label} SOURCES ${_srcs} LIBS ${T_LIBS})
  endif()
endfunction()
