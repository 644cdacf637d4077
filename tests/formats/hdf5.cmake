kyr_add_gtest(hdf5_tests
  SOURCES
    hdf5_fixtures_test.cpp
    hdf5_sofa_test.cpp
    hdf5_malformed_test.cpp
    hdf5_structures_test.cpp
  LIBS kyr_sub_formats kyr_test_tools
)
