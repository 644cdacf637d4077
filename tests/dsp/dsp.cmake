kyr_add_gtest(hrtf_dsp_tests
  SOURCES kernels_test.cpp fft_test.cpp fft_reference_test.cpp
  LIBS kyr_sub_hrtf kyr_test_tools
)

# Helper program of the dispatch tests: resolves the kernel table in a fresh
# process under the KYR_SIMD / KYR_SIMD_LOG values a test sets.
add_executable(simd_probe ${KYR_FRAGMENT_DIR}/simd_probe.cpp)
target_link_libraries(simd_probe PRIVATE kyr_sub_hrtf Threads::Threads)

kyr_add_gtest(hrtf_dispatch_tests
  SOURCES dispatch_test.cpp
  LIBS kyr_sub_hrtf kyr_test_tools
  LABELS threads
)
add_dependencies(hrtf_dispatch_tests simd_probe)
target_compile_definitions(hrtf_dispatch_tests PRIVATE KYR_SIMD_PROBE="$<TARGET_FILE:simd_probe>")

kyr_add_gtest(hrtf_simd_exports_tests
  SOURCES simd_exports_test.cpp
  LIBS ${CMAKE_DL_LIBS}
)
add_dependencies(hrtf_simd_exports_tests kyr_core)
target_include_directories(hrtf_simd_exports_tests PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(hrtf_simd_exports_tests PRIVATE KYR_CORE_LIBRARY="$<TARGET_FILE:kyr_core>")
