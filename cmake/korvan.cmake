# Shared build rules: one library per module folder, warnings as errors on our own code,
# GoogleTest executables labelled with their module's folder name.

include(GoogleTest)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)

set(KORVAN_WARNINGS -Wall -Wextra -Wpedantic -Werror)

# Debug sections compressed in objects and binaries: the names of the Boost templates the
# transport instantiates make every test executable a few hundred MB of mostly .debug_str,
# which filled the disk of a machine that builds the sanitizer tree beside the main one.
# gdb, addr2line and the sanitizers' symbolizer read compressed sections as they are.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
check_cxx_compiler_flag(-gz KORVAN_HAVE_GZ)
check_linker_flag(CXX -gz KORVAN_HAVE_LINK_GZ)
if(KORVAN_HAVE_GZ AND KORVAN_HAVE_LINK_GZ)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

if(KORVAN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KORVAN_FUZZ)
  # Coverage for the libraries the fuzz targets link, so libFuzzer sees their branches.
  # A UBSan report stops the run like a crash, so a fuzz run cannot pass while it prints one.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# korvan_module_label(<out>) gives the ctest label of the current folder: the folder's own
# name ("platform/pty" -> "pty").
function(korvan_module_label out)
  get_filename_component(label ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(${out} ${label} PARENT_SCOPE)
endfunction()

# korvan_library(<target> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Sources default to every src/*.cpp of the folder; headers live in include/korvan/<module>/.
function(korvan_library target)
  cmake_parse_arguments(arg "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT arg_SOURCES)
    file(GLOB arg_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  endif()
  add_library(${target} STATIC ${arg_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${KORVAN_WARNINGS})
  target_link_libraries(${target} PUBLIC ${arg_PUBLIC_LIBS} PRIVATE ${arg_PRIVATE_LIBS})
endfunction()

# korvan_test(<target> SOURCES ... LIBS ... [TIMEOUT seconds] [ENVIRONMENT ...])
# One GoogleTest executable; every test in it carries the module's label.
function(korvan_test target)
  cmake_parse_arguments(arg "" "TIMEOUT;TEST_FILTER" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  korvan_module_label(label)
  add_executable(${target} ${arg_SOURCES})
  target_compile_options(${target} PRIVATE ${KORVAN_WARNINGS})
  # Test support shared by every module's tests (<korvan/test/...>).
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/base/testing)
  target_link_libraries(${target} PRIVATE ${arg_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # tests_<label> builds one module's tests alone (the scalar build builds only vt's and ui's).
  if(NOT TARGET tests_${label})
    add_custom_target(tests_${label})
  endif()
  add_dependencies(tests_${label} ${target})
  # TEST_FILTER leaves out of the listed tests those another test runs in its own set-up.
  set(filter)
  if(arg_TEST_FILTER)
    set(filter TEST_FILTER ${arg_TEST_FILTER})
  endif()
  gtest_discover_tests(${target}
    ${filter}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT ${arg_TIMEOUT} ENVIRONMENT "${arg_ENVIRONMENT}")
endfunction()

# korvan_bench(<name> SOURCES ... LIBS ...): a Google Benchmark executable in build/<preset>/bench/.
# Sources live in the top-level bench/ folder; the module that is measured declares the target.
# Benchmarks never run as tests.
function(korvan_bench name)
  if(NOT KORVAN_BENCH OR KORVAN_SANITIZE OR KORVAN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${arg_SOURCES})
  target_compile_options(${name} PRIVATE ${KORVAN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# korvan_fuzz(<name> SOURCES ... LIBS ...): a libFuzzer target in build/fuzz/fuzz/, only in the
# fuzz preset. Sources live in the top-level fuzz/ folder (fuzz/<name>.cpp), seeds in
# fuzz/corpus/<name>/. tools/fuzz builds `fuzz_all` and runs each target briefly.
if(KORVAN_FUZZ AND NOT TARGET fuzz_all)
  add_custom_target(fuzz_all)
endif()
function(korvan_fuzz name)
  if(NOT KORVAN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_compile_options(${name} PRIVATE ${KORVAN_WARNINGS} -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_all ${name})
endfunction()

function(korvan_add_format_targets)
  find_program(KORVAN_CLANG_FORMAT NAMES clang-format clang-format-14)
  if(NOT KORVAN_CLANG_FORMAT)
    return()
  endif()
  add_custom_target(format
    COMMAND ${CMAKE_SOURCE_DIR}/tools/format --fix
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} VERBATIM)
  add_custom_target(format-check
    COMMAND ${CMAKE_SOURCE_DIR}/tools/format --check
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} VERBATIM)
endfunction()
