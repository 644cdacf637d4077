# A stored set of kernel tables is about 300 KiB.
kyr_add_fuzzer(kernel_tables SOURCES kernel_tables_fuzz.cpp LIBS kyr_sub_hrtf MAX_LEN 393216)
