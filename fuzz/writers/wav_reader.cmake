kyr_add_fuzzer(wav_reader SOURCES wav_reader_fuzz.cpp LIBS kyr_sub_writers)
