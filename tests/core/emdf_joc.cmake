kyr_add_gtest(core_emdf_joc_tests
  SOURCES
    emdf_parser_test.cpp
    emdf_select_test.cpp
    joc_huffman_test.cpp
    joc_parser_test.cpp
    joc_frame_test.cpp
    inspect_api_test.cpp
    emdf_ffmpeg_test.cpp
  LIBS kyr_sub_core kyr_test_tools
)

kyr_add_gtest(core_inspect_export_tests
  SOURCES inspect_export_test.cpp
  LIBS ${CMAKE_DL_LIBS}
)
add_dependencies(core_inspect_export_tests kyr_core)
target_compile_definitions(core_inspect_export_tests PRIVATE KYR_CORE_LIBRARY="$<TARGET_FILE:kyr_core>")

kyr_add_gtest(core_inspect_thread_tests
  SOURCES inspect_thread_test.cpp
  LIBS kyr_sub_core kyr_test_tools
  LABELS threads
)
