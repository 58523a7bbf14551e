# One static library per folder, one GoogleTest executable per library.
#
#   zelvo_library(quarn_io
#     DEPS quarn_core objstore         # public dependencies
#     PRIVATE_DEPS PkgConfig::ZSTD     # private dependencies
#     SUBDIRS internal                 # further folders whose sources belong to it
#     TEST_DEPS objstore_testing)      # extra libraries for the test executable
#
# Sources are the folder's *.cc files; *_test.cc make the test executable <name>_tests,
# *_fuzz.cc make libFuzzer targets when ZELVO_FUZZ is on.
function(zelvo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;SUBDIRS;TEST_DEPS;TEST_PROPERTIES" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(sub IN LISTS ARG_SUBDIRS)
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${sub})
  endforeach()
  set(all_sources)
  foreach(dir IN LISTS dirs)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cc)
    list(APPEND all_sources ${found})
  endforeach()
  set(sources ${all_sources})
  # A folder's main.cc is its program, built by the folder's own CMakeLists.txt.
  list(FILTER sources EXCLUDE REGEX "((_test|_fuzz|_testing)\\.cc|/main\\.cc)$")
  set(tests ${all_sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")
  set(testing ${all_sources})
  list(FILTER testing INCLUDE REGEX "_testing\\.cc$")
  set(fuzzers ${all_sources})
  list(FILTER fuzzers INCLUDE REGEX "_fuzz\\.cc$")

  if(sources)
    add_library(${name} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} ${scope} ${ARG_DEPS} Threads::Threads fmt::fmt)
  if(ARG_PRIVATE_DEPS)
    if(sources)
      target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
    else()
      target_link_libraries(${name} INTERFACE ${ARG_PRIVATE_DEPS})
    endif()
  endif()

  # Shared test helpers of a library (fault injection, fixtures) are a library of their
  # own, so that the tests of upper layers can link them.
  if(testing)
    add_library(${name}_testing STATIC ${testing})
    target_link_libraries(${name}_testing PUBLIC ${name} GTest::gtest ${ARG_TEST_DEPS})
  endif()

  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    if(testing)
      target_link_libraries(${name}_tests PRIVATE ${name}_testing)
    endif()
    gtest_discover_tests(${name}_tests
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES TIMEOUT 300 ${ARG_TEST_PROPERTIES})
  endif()

  if(ZELVO_FUZZ AND fuzzers AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    foreach(fuzz_source IN LISTS fuzzers)
      get_filename_component(fuzz_name ${fuzz_source} NAME_WE)
      add_executable(${fuzz_name} ${fuzz_source})
      target_compile_options(${fuzz_name} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${fuzz_name} PRIVATE ${name} ${ARG_PRIVATE_DEPS})
    endforeach()
  endif()
endfunction()

# A test that must run in its own process with its own environment (settings read once
# per process): zelvo_env_test(quarn_core_tests CpuThreads.* QUARN_CPU_THREADS=3)
function(zelvo_env_test executable filter)
  string(MAKE_C_IDENTIFIER "${executable}_${filter}_${ARGN}" test_name)
  add_test(NAME ${test_name}
           COMMAND ${executable} --gtest_filter=${filter}
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${test_name} PROPERTIES ENVIRONMENT "${ARGN}" TIMEOUT 300)
endfunction()

# zelvo_benchmark(bench_columnar SOURCES columnar_bench.cc DEPS columnar)
# Benchmarks are programs, never tests: each reports its figures beside a peer or a
# physical bound measured in the same run.
function(zelvo_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
