kyr_add_fuzzer(inflate_raw SOURCES inflate_fuzz.cpp LIBS kyr_sub_formats)
kyr_add_fuzzer(zip_archive SOURCES zip_archive_fuzz.cpp LIBS kyr_sub_formats)
kyr_add_fuzzer(npy_parse SOURCES npy_parse_fuzz.cpp LIBS kyr_sub_formats)
