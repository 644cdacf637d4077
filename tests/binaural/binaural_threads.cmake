# Both binaural runtimes and the compiled-HRTF renderer's whole-frame calls
# on worker threads: the same samples for every thread count.
kyr_add_gtest(binaural_threads_tests
  SOURCES binaural_threads_test.cpp
  LIBS kyr_sub_binaural kyr_test_tools
  LABELS threads
)
