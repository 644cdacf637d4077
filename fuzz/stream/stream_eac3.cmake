kyr_add_fuzzer(stream_eac3 SOURCES stream_eac3_fuzz.cpp LIBS kyr_sub_stream)
