kyr_add_gtest(speaker_panner_tests
  SOURCES
    panner_gains_test.cpp
    panner_process_test.cpp
    speaker_trim_test.cpp
  LIBS kyr_sub_speaker kyr_test_tools
)

kyr_add_gtest(speaker_exports_tests
  SOURCES panner_exports_test.cpp
  LIBS ${CMAKE_DL_LIBS}
)
add_dependencies(speaker_exports_tests kyr_core)
target_compile_definitions(speaker_exports_tests PRIVATE KYR_CORE_LIBRARY="$<TARGET_FILE:kyr_core>")

kyr_add_gtest(speaker_meta_tests
  SOURCES
    meta_setup_test.cpp
    meta_spatial_test.cpp
    meta_schedule_test.cpp
    speaker_step_test.cpp
  LIBS kyr_sub_speaker kyr_test_tools
)
