kyr_add_gtest(speaker_layout_tests
  SOURCES
    speaker_layouts_test.cpp
    speaker_tables_test.cpp
  LIBS kyr_sub_layouts kyr_test_tools
)
