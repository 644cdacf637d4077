kyr_add_gtest(speaker_panner_tests
  SOURCES
    panner_gains_test.cpp
    panner_process_test.cpp
    speaker_trim_test.cpp
  LIBS kyr_sub_speaker kyr_test_tools
)
