# The streaming engine: records, the exported functions, virtual speakers,
# the output queue and binaural driving (with stand-in runtimes).
kyr_add_gtest(stream_tests
  SOURCES
    stream_records_test.cpp
    stream_records_c.c
    stream_api_test.cpp
    virtual_speaker_test.cpp
    stream_queue_test.cpp
    stream_binaural_test.cpp
    stream_eac3_test.cpp
    stream_nonfinite_test.cpp
  LIBS kyr_sub_stream kyr_test_tools ${CMAKE_DL_LIBS}
)
add_dependencies(stream_tests kyr_core)
target_compile_definitions(stream_tests PRIVATE KYR_CORE_LIBRARY="$<TARGET_FILE:kyr_core>")

kyr_add_gtest(stream_threads_tests
  SOURCES stream_threads_test.cpp
  LIBS kyr_sub_stream kyr_test_tools
  LABELS threads
)

kyr_add_gtest(stream_multichannel_tests
  SOURCES multichannel_test.cpp
  LIBS kyr_sub_stream kyr_test_tools
)

# Generated programmes (tests/tools/make_joc_programme.py) through a stream
# and through the conversion task.
kyr_add_gtest(stream_programme_tests
  SOURCES stream_programme_test.cpp
  LIBS kyr_sub_task kyr_sub_stream kyr_test_tools
)

# Binaural output through both real runtimes, with a generated compiled
# cache and personalized model.
kyr_add_gtest(stream_runtime_tests
  SOURCES stream_runtime_test.cpp
  LIBS kyr_sub_stream kyr_test_tools
)
add_dependencies(stream_runtime_tests kyr_core)
