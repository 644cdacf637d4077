kyr_add_fuzzer(oamd_parser SOURCES oamd_parser_fuzz.cpp LIBS kyr_sub_oamd kyr_sub_core)
