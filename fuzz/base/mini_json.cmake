kyr_add_fuzzer(mini_json SOURCES mini_json_fuzz.cpp LIBS kyr_sub_base)
