kyr_add_gtest(core_tests
  SOURCES
    version_api_test.cpp
    eac3_reader_test.cpp
    audio_frame_reader_test.cpp
    eac3_ffmpeg_test.cpp
  LIBS kyr_sub_core kyr_test_tools
  LABELS threads
)

kyr_add_gtest(core_shared_library_tests
  SOURCES shared_library_test.cpp
  LIBS ${CMAKE_DL_LIBS}
)
add_dependencies(core_shared_library_tests kyr_core)
target_compile_definitions(core_shared_library_tests PRIVATE KYR_CORE_LIBRARY="$<TARGET_FILE:kyr_core>")
