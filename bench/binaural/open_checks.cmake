# What judging an HRTF input costs the validation of every task beside the
# opening of the runtime it stands in for.
kyr_add_benchmark(bench_binaural_open_checks SOURCES open_checks_bench.cpp LIBS kyr_sub_binaural)
target_compile_definitions(bench_binaural_open_checks PRIVATE KYR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
