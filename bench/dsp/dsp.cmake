# FFTW is a benchmark peer only: it is linked into this program and nothing
# else.
find_library(KYR_FFTW3_LIBRARY fftw3)
find_path(KYR_FFTW3_INCLUDE fftw3.h)
if(KYR_FFTW3_LIBRARY AND KYR_FFTW3_INCLUDE)
  kyr_add_benchmark(bench_dsp SOURCES dsp_bench.cpp LIBS kyr_sub_dsp ${KYR_FFTW3_LIBRARY})
  target_include_directories(bench_dsp PRIVATE ${KYR_FFTW3_INCLUDE})
else()
  message(STATUS "fftw3 not found: bench_dsp is not built")
endif()
