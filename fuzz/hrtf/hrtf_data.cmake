kyr_add_fuzzer(rosella_model SOURCES rosella_model_fuzz.cpp LIBS kyr_sub_hrtf)
kyr_add_fuzzer(kyrhrtf SOURCES kyrhrtf_fuzz.cpp LIBS kyr_sub_hrtf)
