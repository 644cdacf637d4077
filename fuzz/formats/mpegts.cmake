# Long enough for a hundred packets, several runs in sync between flaws.
kyr_add_fuzzer(mpegts_scan SOURCES mpegts_scan_fuzz.cpp LIBS kyr_sub_formats MAX_LEN 32768)
