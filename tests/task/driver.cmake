kyr_add_gtest(task_driver_tests
  SOURCES driver_test.cpp stream_survey_test.cpp core_decode_test.cpp
  LIBS kyr_sub_task kyr_test_tools
)
