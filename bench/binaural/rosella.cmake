kyr_add_benchmark(bench_binaural_rosella SOURCES rosella_bench.cpp LIBS kyr_sub_binaural)
target_compile_definitions(bench_binaural_rosella PRIVATE KYR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
