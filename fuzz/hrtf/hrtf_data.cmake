# Models and caches are tens to hundreds of KiB: long JSON arrays, members
# deflated over more than one window.
kyr_add_fuzzer(rosella_model SOURCES rosella_model_fuzz.cpp LIBS kyr_sub_hrtf MAX_LEN 131072)
kyr_add_fuzzer(kyrhrtf SOURCES kyrhrtf_fuzz.cpp LIBS kyr_sub_hrtf MAX_LEN 262144)
