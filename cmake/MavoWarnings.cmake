# Warnings and sanitizers for our own targets (third-party code is built without them).
add_library(mavo_options INTERFACE)
target_compile_options(mavo_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(MAVO_WERROR)
  target_compile_options(mavo_options INTERFACE -Werror)
endif()

if(MAVO_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()

# Helper: a GoogleTest executable registered with CTest under one label.
function(mavo_add_test name label)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # A test program's files share the heavy headers (gtest, Asio, json): compiling them a few
  # at a time as one unit saves most of that work. MAVO_UNITY_TESTS=OFF compiles them one by one.
  if(MAVO_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
    # Inside a unity file every source counts as a header, where this warning means nothing.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock mavo_options)
  target_compile_definitions(${name} PRIVATE
    MAVO_SHARED_DIR="${MAVO_SHARED_DIR}"
    MAVO_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  # Listed when ctest starts rather than after each link: a busy machine made the listing
  # overrun its limit and fail the build.
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${label}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 300)
endfunction()
