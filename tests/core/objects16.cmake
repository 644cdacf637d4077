kyr_add_gtest(objects16_tests
  SOURCES objects16_test.cpp
  LIBS kyr_sub_core kyr_test_tools
)
