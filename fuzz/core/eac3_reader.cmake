kyr_add_fuzzer(eac3_reader SOURCES eac3_reader_fuzz.cpp LIBS kyr_sub_core)
