kyr_add_gtest(oamd_parser_tests
  SOURCES
    oamd_parser_test.cpp
    oamd_object_element_test.cpp
    oamd_trim_test.cpp
  LIBS kyr_sub_oamd kyr_sub_core kyr_test_tools
)
