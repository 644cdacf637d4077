kyr_add_gtest(dsp_tests
  SOURCES kernels_test.cpp fft_test.cpp fft_reference_test.cpp pcm_check_test.cpp
  LIBS kyr_sub_dsp kyr_test_tools
)

# Helper program of the dispatch tests: resolves the kernel table in a fresh
# process under the KYR_SIMD / KYR_SIMD_LOG values a test sets.
add_executable(simd_probe ${KYR_FRAGMENT_DIR}/simd_probe.cpp)
target_link_libraries(simd_probe PRIVATE kyr_sub_dsp Threads::Threads)

kyr_add_gtest(dsp_dispatch_tests
  SOURCES dispatch_test.cpp
  LIBS kyr_sub_dsp kyr_test_tools
  LABELS threads
)
add_dependencies(dsp_dispatch_tests simd_probe)
target_compile_definitions(dsp_dispatch_tests PRIVATE KYR_SIMD_PROBE="$<TARGET_FILE:simd_probe>")

kyr_add_gtest(dsp_simd_exports_tests
  SOURCES simd_exports_test.cpp
  LIBS ${CMAKE_DL_LIBS}
)
add_dependencies(dsp_simd_exports_tests kyr_core)
target_include_directories(dsp_simd_exports_tests PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(dsp_simd_exports_tests PRIVATE KYR_CORE_LIBRARY="$<TARGET_FILE:kyr_core>")
