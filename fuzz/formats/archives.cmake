# Lengths past libFuzzer's default 4 KiB: stored blocks of 64 KiB and
# matches 32 KiB back, members longer than one inflate window, arrays of
# many rows.
kyr_add_fuzzer(inflate_raw SOURCES inflate_fuzz.cpp LIBS kyr_sub_formats MAX_LEN 131072)
kyr_add_fuzzer(zip_archive SOURCES zip_archive_fuzz.cpp LIBS kyr_sub_formats MAX_LEN 262144)
kyr_add_fuzzer(npy_parse SOURCES npy_parse_fuzz.cpp LIBS kyr_sub_formats MAX_LEN 131072)
