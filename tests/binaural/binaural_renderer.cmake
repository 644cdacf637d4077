kyr_add_gtest(binaural_renderer_tests
  SOURCES
    binaural_renderer_api_test.cpp
    binaural_renderer_crosscheck_test.cpp
    binaural_renderer_reference_test.cpp
    binaural_renderer_tables_test.cpp
    binaural_room_test.cpp
  LIBS kyr_sub_binaural kyr_test_tools
)

kyr_add_gtest(binaural_renderer_exports_tests
  SOURCES binaural_renderer_exports_test.cpp
  LIBS ${CMAKE_DL_LIBS}
)
add_dependencies(binaural_renderer_exports_tests kyr_core)
target_compile_definitions(binaural_renderer_exports_tests PRIVATE KYR_CORE_LIBRARY="$<TARGET_FILE:kyr_core>")
