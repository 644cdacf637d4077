kyr_add_gtest(oamd_params_tests
  SOURCES params_test.cpp
  LIBS kyr_sub_oamd kyr_test_tools
  LABELS threads
)
