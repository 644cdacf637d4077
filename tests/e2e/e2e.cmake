# End-to-end tests: whole conversions through the task interface.  The
# programme tests run on generated E-AC-3 JOC programmes
# (tests/tools/make_joc_programme.py, run with /usr/bin/python3 and ffmpeg).
kyr_add_gtest(e2e_programme_stream_tests
  SOURCES programme_stream_test.cpp
  LIBS kyr_sub_task kyr_test_tools
)
kyr_add_gtest(e2e_programme_task_tests
  SOURCES programme_task_test.cpp
  LIBS kyr_sub_task kyr_test_tools
)
# The conversion runs its three pipeline threads (and renderer workers).
kyr_add_gtest(e2e_programme_adm_tests
  SOURCES programme_adm_test.cpp
  LIBS kyr_sub_task kyr_test_tools
  LABELS threads
)
# Whole ADM conversions on synthetic JOC streams with supplied core PCM.
kyr_add_gtest(e2e_adm_synthetic_tests
  SOURCES adm_synthetic_test.cpp
  LIBS kyr_sub_task kyr_test_tools
  LABELS threads
)
# Speaker-layout products on generated programmes (shared by the tests of
# the program, made once beside it).
kyr_add_gtest(e2e_products_speaker_tests
  SOURCES products_speaker_test.cpp
  LIBS kyr_sub_task kyr_test_tools
  LABELS threads
)
# Binaural products on a generated programme with generated HRTF inputs.
kyr_add_gtest(e2e_products_binaural_tests
  SOURCES products_binaural_test.cpp
  LIBS kyr_sub_task kyr_test_tools
  LABELS threads
)
# Every product the same to the byte for every thread setting.
kyr_add_gtest(e2e_products_threads_tests
  SOURCES products_threads_test.cpp
  LIBS kyr_sub_task kyr_test_tools
  LABELS threads
)
# Binaural products and a stream's binaural output on 1, 2, 4 and 8 threads.
kyr_add_gtest(e2e_binaural_threads_tests
  SOURCES binaural_threads_test.cpp
  LIBS kyr_sub_task kyr_test_tools
  LABELS threads
)
# Every vector unit follows KYR_SIMD, with the same products under every
# value: each value in a fresh process of the probe.
add_executable(simd_units_probe ${KYR_FRAGMENT_DIR}/simd_units_probe.cpp)
target_link_libraries(simd_units_probe PRIVATE kyr_sub_task Threads::Threads)
kyr_test_program_flags(simd_units_probe)
kyr_add_gtest(e2e_simd_units_tests
  SOURCES simd_units_test.cpp
  LIBS kyr_sub_task kyr_test_tools
)
add_dependencies(e2e_simd_units_tests simd_units_probe)
target_compile_definitions(e2e_simd_units_tests PRIVATE KYR_SIMD_UNITS_PROBE="$<TARGET_FILE:simd_units_probe>")
