kyr_add_fuzzer(ffmpeg_log SOURCES ffmpeg_log_fuzz.cpp LIBS kyr_sub_task)
