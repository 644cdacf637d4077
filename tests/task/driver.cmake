kyr_add_gtest(task_driver_tests
  SOURCES driver_test.cpp stream_survey_test.cpp ffmpeg_log_test.cpp extraction_test.cpp track_listing_test.cpp
    packet_timing_test.cpp ffmpeg_files_test.cpp
  LIBS kyr_sub_task kyr_test_tools
)
# The core decode beside the conversion and the master's digest taken while
# it is written: whole conversions with their threads.
kyr_add_gtest(task_decode_tests
  SOURCES core_decode_test.cpp master_digest_test.cpp
  LIBS kyr_sub_task kyr_test_tools
  LABELS threads
)
