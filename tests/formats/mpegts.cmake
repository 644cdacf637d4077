kyr_add_gtest(mpegts_scan_tests
  SOURCES
    mpegts_scan_test.cpp
  LIBS kyr_sub_formats kyr_sub_base kyr_test_tools
)
