kyr_add_gtest(binaural_timeline_tests
  SOURCES position_timeline_test.cpp
  LIBS kyr_sub_binaural kyr_test_tools
)

kyr_add_gtest(binaural_kyrhrtf_tests
  SOURCES kyrhrtf_api_test.cpp kyrhrtf_loops_test.cpp kyrhrtf_paths_test.cpp kyrhrtf_signal_test.cpp
    kyrhrtf_values_test.cpp
  LIBS kyr_sub_binaural kyr_test_tools
)

kyr_add_gtest(binaural_exports_tests
  SOURCES kyrhrtf_exports_test.cpp
  LIBS ${CMAKE_DL_LIBS}
)
add_dependencies(binaural_exports_tests kyr_core)
target_compile_definitions(binaural_exports_tests PRIVATE KYR_CORE_LIBRARY="$<TARGET_FILE:kyr_core>")

# The renderer on the system's designed filterbank tables.
if(EXISTS ${PROJECT_SOURCE_DIR}/hrtf/kernel_tables_data.h)
  kyr_add_gtest(binaural_kyrhrtf_builtin_tests
    SOURCES kyrhrtf_builtin_test.cpp
    LIBS kyr_sub_binaural kyr_test_tools
  )
endif()
