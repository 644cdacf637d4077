# Build helpers shared by every subsystem folder.
#
# Each subsystem folder (core, oamd, writers, ...) calls kyr_add_subsystem()
# once: its sources become a static library kyr_sub_<name> (position
# independent, hidden visibility) that the tests link directly, and the same
# objects are linked whole into libkyr_core.so.

set(KYR_ARCH_FLAGS -march=x86-64-v3)

# Flags of all library code.  Floating-point contraction is off everywhere:
# results must be reproducible to the sample, so fused multiply-adds appear
# only where the source calls std::fma / fmaf explicitly.
function(kyr_library_flags target)
  target_compile_options(${target} PRIVATE ${KYR_ARCH_FLAGS} -ffp-contract=off
                         -fvisibility=hidden -fvisibility-inlines-hidden)
  # With fuzz targets in the build, the library carries libFuzzer's coverage
  # instrumentation; the sanitizer runtime of the test programs takes it too.
  if(KYR_BUILD_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  target_compile_definitions(${target} PRIVATE KYR_BUILDING_LIBRARY=1)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# kyr_add_subsystem(<name>)
# Every .cpp file of the calling folder is a source of kyr_sub_<name>, which
# links the libraries of every layer below it (KYR_LAYERS, bottom first).  An
# include of another folder must point down that list: a file that includes a
# folder at its own level's side or above stops the configure step.
function(kyr_add_subsystem name)
  set(target kyr_sub_${name})
  list(FIND KYR_LAYERS ${name} level)
  if(level EQUAL -1)
    message(FATAL_ERROR "${name}/ is not in KYR_LAYERS")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  kyr_check_layering(${name} ${sources} ${headers})
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  kyr_library_flags(${target})
  set(deps)
  if(level GREATER 0)
    math(EXPR last "${level} - 1")
    foreach(i RANGE ${last})
      list(GET KYR_LAYERS ${i} below)
      if(TARGET kyr_sub_${below})
        list(APPEND deps kyr_sub_${below})
      endif()
    endforeach()
  endif()
  target_link_libraries(${target} PUBLIC ${deps} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY KYR_SUBSYSTEM_LIBS ${target})
endfunction()

# kyr_check_layering(<name> <files>...): every '#include "<folder>/..."' of
# the files names <name> itself or a folder below it in KYR_LAYERS.
function(kyr_check_layering name)
  list(FIND KYR_LAYERS ${name} level)
  foreach(file IN LISTS ARGN)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z0-9_]+/")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "\"([a-z0-9_]+)/" _ "${line}")
      set(folder ${CMAKE_MATCH_1})
      list(FIND KYR_LAYERS ${folder} other)
      if(other EQUAL -1 OR other GREATER level)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${file})
        message(FATAL_ERROR "${rel}: '${line}' points up or sideways: ${name}/ may include "
                            "only folders below it in KYR_LAYERS (${KYR_LAYERS})")
      endif()
    endforeach()
  endforeach()
endfunction()

# kyr_add_gtest(<name> SOURCES ... LIBS ... [LABELS <label>])
# One test program.  Each GoogleTest case becomes one ctest test, or with
# KYR_CTEST_MODE=program the whole program is one ctest test.  The label is
# "unit" by default; "threads" marks programs that also run under
# ThreadSanitizer.
function(kyr_add_gtest name)
  cmake_parse_arguments(A "" "LABELS" "SOURCES;LIBS" ${ARGN})
  list(TRANSFORM A_SOURCES PREPEND ${KYR_FRAGMENT_DIR}/)
  add_executable(${name} ${A_SOURCES})
  kyr_test_program_flags(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest_main Threads::Threads)
  if(KYR_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM kyr_test_pch)
    # The header is precompiled for C++ only; C files of a program go without.
    set(c_sources ${A_SOURCES})
    list(FILTER c_sources INCLUDE REGEX "\\.c$")
    if(c_sources)
      set_source_files_properties(${c_sources} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  # The time limits bound a hang only: a sanitizer build of the heaviest
  # program (its direct transforms of 16384 points) takes over 20 minutes
  # where other work oversubscribes the processors.
  if(KYR_CTEST_MODE STREQUAL "program")
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT 3600
                         ENVIRONMENT "KYR_DATA_DIR=${KYR_DATA_DIR}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES LABELS ${A_LABELS} TIMEOUT 1800 ENVIRONMENT "KYR_DATA_DIR=${KYR_DATA_DIR}")
  endif()
  # Programs labelled "threads" also run under ThreadSanitizer.
  if("threads" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY KYR_THREADED_TESTS ${name})
  endif()
endfunction()

# Include folders, definitions and KYR_TEST_FLAGS of a test program (and of
# the target that holds the test programs' precompiled header).
function(kyr_test_program_flags target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include
                             ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE KYR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             KYR_DATA_DIR="${KYR_DATA_DIR}")
  target_compile_options(${target} PRIVATE ${KYR_TEST_FLAGS})
endfunction()

# kyr_add_fuzzer(<name> SOURCES ... LIBS ... [MAX_LEN <bytes>]): a libFuzzer
# target <name>_fuzz; its seed corpus lives in fuzz/corpus/<name>/.  MAX_LEN
# (for parsers whose large inputs take paths of their own) goes into the
# options file <name>_fuzz.options beside the program as -max_len, which the
# fuzz runner of scripts/run_tests.sh passes on.
function(kyr_add_fuzzer name)
  cmake_parse_arguments(A "" "MAX_LEN" "SOURCES;LIBS" ${ARGN})
  list(TRANSFORM A_SOURCES PREPEND ${KYR_FRAGMENT_DIR}/)
  add_executable(${name}_fuzz ${A_SOURCES})
  target_include_directories(${name}_fuzz PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include
                             ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_fuzz PRIVATE ${A_LIBS})
  target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer-no-link)
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY KYR_FUZZ_TARGETS ${name}_fuzz)
  set(options ${CMAKE_CURRENT_BINARY_DIR}/${name}_fuzz.options)
  if(A_MAX_LEN)
    file(WRITE ${options} "-max_len=${A_MAX_LEN}\n")
  else()
    file(REMOVE ${options})
  endif()
endfunction()

# kyr_add_benchmark(<name> SOURCES ... LIBS ...): a Google Benchmark program.
function(kyr_add_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  list(TRANSFORM A_SOURCES PREPEND ${KYR_FRAGMENT_DIR}/)
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include
                             ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${KYR_ARCH_FLAGS} ${KYR_TEST_FLAGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
