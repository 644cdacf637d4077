kyr_add_gtest(writers_tests
  SOURCES
    wav_writer_test.cpp
    adm_writer_test.cpp
    output_file_test.cpp
    adm_tracks_test.cpp
    adm_metadata_test.cpp
    wav_pcm_test.cpp
    outside_readers_test.cpp
  LIBS kyr_sub_writers kyr_test_tools
)
