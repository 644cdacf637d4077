kyr_add_gtest(hrtf_data_tests
  SOURCES
    rosella_sequence_test.cpp
    rosella_model_test.cpp
    kyrhrtf_test.cpp
  LIBS kyr_sub_hrtf kyr_test_tools
)
