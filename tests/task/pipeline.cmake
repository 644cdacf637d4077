kyr_add_gtest(task_pipeline_tests
  SOURCES pipeline_test.cpp pipeline_stages_test.cpp
  LIBS kyr_sub_task kyr_test_tools
  LABELS threads
)
kyr_add_gtest(task_pcm_spool_tests
  SOURCES pcm_spool_test.cpp
  LIBS kyr_sub_task kyr_test_tools
)
