kyr_add_gtest(binaural_rosella_tests
  SOURCES
    rosella_direction_test.cpp
    rosella_room_test.cpp
    rosella_runtime_test.cpp
  LIBS kyr_sub_binaural kyr_test_tools
)
