# The compiled-HRTF runtime: counts, tail capacity, opening and state rules,
# and an object moving through a cache written by numpy.
kyr_add_gtest(binaural_runtime_tests
  SOURCES kyrhrtf_runtime_test.cpp kyrhrtf_runtime_ild_test.cpp
  LIBS kyr_sub_binaural kyr_test_tools
)
