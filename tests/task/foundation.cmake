kyr_add_gtest(task_foundation_tests
  SOURCES
    task_settings_test.cpp
    task_api_test.cpp
    event_bus_test.cpp
    result_json_test.cpp
  LIBS kyr_sub_task kyr_test_tools
  LABELS threads
)

kyr_add_gtest(task_exports_tests
  SOURCES task_exports_test.cpp
  LIBS ${CMAKE_DL_LIBS}
)
add_dependencies(task_exports_tests kyr_core)
target_compile_definitions(task_exports_tests PRIVATE KYR_CORE_LIBRARY="$<TARGET_FILE:kyr_core>")

# Each setting a task and a stream both take, judged both ways.
kyr_add_gtest(task_stream_agreement_tests
  SOURCES setting_agreement_test.cpp
  LIBS kyr_sub_task kyr_sub_stream kyr_test_tools
)
