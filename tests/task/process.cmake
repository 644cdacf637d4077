kyr_add_gtest(task_process_tests
  SOURCES process_test.cpp
  LIBS kyr_sub_task kyr_test_tools
  LABELS threads
)
