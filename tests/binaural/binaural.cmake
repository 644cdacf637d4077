kyr_add_gtest(binaural_timeline_tests
  SOURCES position_timeline_test.cpp
  LIBS kyr_sub_binaural kyr_test_tools
)
