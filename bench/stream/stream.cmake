kyr_add_benchmark(bench_stream SOURCES stream_bench.cpp LIBS kyr_sub_stream)
