kyr_add_benchmark(bench_hdf5 SOURCES hdf5_bench.cpp LIBS kyr_sub_formats)
target_compile_definitions(bench_hdf5 PRIVATE KYR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
