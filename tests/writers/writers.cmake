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

# The master of every road of the built program read against the rules of
# the audio definition model by an independent checker.
if(TARGET kyr_cli)
  kyr_add_gtest(writers_adm_conformance_tests
    SOURCES adm_conformance_test.cpp
    LIBS kyr_test_tools
  )
  add_dependencies(writers_adm_conformance_tests kyr_cli kyr_core)
  target_compile_definitions(writers_adm_conformance_tests PRIVATE KYR_CLI_PROGRAM="$<TARGET_FILE:kyr_cli>")
endif()
