# The fuzz build (preset "fuzz"): clang-16 with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer. Our code is instrumented for coverage; only the fuzz
# targets link libFuzzer's main. Third-party code included before this stays plain.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "MAVO_FUZZ needs clang 16 or later (clang-16 and libclang-rt-16-dev); "
                      "${_mavo_setup_hint}")
endif()

set(_fuzz_san -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
              -fno-omit-frame-pointer)
add_compile_options(${_fuzz_san} -O1 -gline-tables-only)
add_link_options(-fsanitize=address,undefined)

# libstdc++ 12 offers <expected> only to compilers announcing C++20 concepts in full,
# which clang 16 implements but does not announce.
add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
# Boost 1.74's Asio recognises coroutines under clang only through <experimental/coroutine>.
add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1 BOOST_ASIO_HAS_STD_COROUTINE=1)
