kyr_add_gtest(renderer_tests
  SOURCES
    renderer_window_test.cpp
    renderer_checks_test.cpp
    renderer_modes_test.cpp
    renderer_signal_test.cpp
    renderer_kernels_test.cpp
  LIBS kyr_sub_core kyr_test_tools
)

kyr_add_gtest(renderer_threads_tests
  SOURCES renderer_threads_test.cpp
  LIBS kyr_sub_core kyr_test_tools
  LABELS threads
)
