kyr_add_gtest(task_adm_end_to_end_tests
  SOURCES adm_end_to_end_test.cpp
  LIBS kyr_sub_task kyr_test_tools
  LABELS threads
)
