kyr_add_benchmark(bench_stream SOURCES stream_bench.cpp LIBS kyr_sub_stream)
# FFTW is a benchmark peer only: it is linked into this program and nothing
# else.  Without it the binaural peer is left out.
find_library(KYR_FFTW3_LIBRARY fftw3)
find_path(KYR_FFTW3_INCLUDE fftw3.h)
if(KYR_FFTW3_LIBRARY AND KYR_FFTW3_INCLUDE)
  target_link_libraries(bench_stream PRIVATE ${KYR_FFTW3_LIBRARY})
  target_include_directories(bench_stream PRIVATE ${KYR_FFTW3_INCLUDE})
  target_compile_definitions(bench_stream PRIVATE KYR_BENCH_HAVE_FFTW=1)
endif()
