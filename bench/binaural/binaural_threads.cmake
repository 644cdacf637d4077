# Both binaural runtimes on 1, 2 and 4 threads beside ffmpeg's sofalizer
# and afir on the same 16-channel programme.
kyr_add_benchmark(bench_binaural_threads SOURCES binaural_threads_bench.cpp LIBS kyr_sub_binaural)
target_compile_definitions(bench_binaural_threads PRIVATE KYR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
