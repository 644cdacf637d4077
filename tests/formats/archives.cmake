kyr_add_gtest(formats_tests
  SOURCES
    inflate_test.cpp
    zip_reader_test.cpp
    npy_test.cpp
    npy_writer_test.cpp
  LIBS kyr_sub_formats kyr_sub_base kyr_test_tools
)
