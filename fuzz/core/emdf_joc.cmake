kyr_add_fuzzer(emdf_select SOURCES emdf_select_fuzz.cpp LIBS kyr_sub_core)
kyr_add_fuzzer(joc_parse SOURCES joc_parse_fuzz.cpp LIBS kyr_sub_core)
