kyr_add_fuzzer(hdf5 SOURCES hdf5_fuzz.cpp LIBS kyr_sub_formats)
