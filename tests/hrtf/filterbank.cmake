kyr_add_gtest(hrtf_filterbank_tests
  SOURCES kernel_tables_test.cpp public_filterbank_test.cpp rosella_filterbank_test.cpp filterbank_test.cpp
  LIBS kyr_sub_hrtf kyr_test_tools
  LABELS threads
)
