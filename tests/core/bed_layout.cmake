kyr_add_gtest(core_bed_tests
  SOURCES
    bed_channels_test.cpp
    bed_plan_test.cpp
    bed_layout_map_test.cpp
    cross_layer_test.cpp
  LIBS kyr_sub_core kyr_test_tools
)
