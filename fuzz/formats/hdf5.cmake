# Long enough for fractal heaps of several direct blocks under an indirect
# block, and datasets of many rows.
kyr_add_fuzzer(hdf5 SOURCES hdf5_fuzz.cpp LIBS kyr_sub_formats MAX_LEN 262144)
