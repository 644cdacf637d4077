kyr_add_gtest(oamd_math_tests
  SOURCES math_isf_test.cpp math_size_test.cpp math_bed_test.cpp math_reference_test.cpp
  LIBS kyr_sub_oamd kyr_test_tools
)

kyr_add_gtest(oamd_math_threads_tests
  SOURCES math_threads_test.cpp
  LIBS kyr_sub_oamd kyr_test_tools
  LABELS threads
)
