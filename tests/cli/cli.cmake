# kyr_cli: option parsing and the run helpers are compiled straight into
# their test programs (the program itself links only libkyr_core.so).
kyr_add_gtest(cli_options_tests
  SOURCES
    cli_options_test.cpp
    ../../cli/cli_options.cpp
    ../../base/fs_utf8.cpp
  LIBS kyr_test_tools
)

kyr_add_gtest(cli_run_tests
  SOURCES
    cli_run_test.cpp
    ../../cli/cli_run.cpp
    ../../cli/cli_streams.cpp
    ../../cli/cli_options.cpp
    ../../base/fs_utf8.cpp
    ../../base/file_roles.cpp
  LIBS kyr_sub_core kyr_test_tools
)

# End-to-end runs of the built program.
if(TARGET kyr_cli)
  kyr_add_gtest(cli_program_tests
    SOURCES cli_program_test.cpp
    LIBS kyr_test_tools
  )
  add_dependencies(cli_program_tests kyr_cli kyr_core)
  target_compile_definitions(cli_program_tests PRIVATE KYR_CLI_PROGRAM="$<TARGET_FILE:kyr_cli>"
                             KYR_CORE_LIBRARY="$<TARGET_FILE:kyr_core>")

  # The program under faults: signals, a FIFO input, clashing paths, two
  # runs on one output, failures and the temporary folder.
  kyr_add_gtest(cli_fault_tests
    SOURCES cli_faults_test.cpp
    LIBS kyr_test_tools
  )
  add_dependencies(cli_fault_tests kyr_cli kyr_core)
  target_compile_definitions(cli_fault_tests PRIVATE KYR_CLI_PROGRAM="$<TARGET_FILE:kyr_cli>")

  # No file of the user's is ever lost: bad command lines, signals and a
  # file-size limit at every point of each road.
  kyr_add_gtest(cli_safety_tests
    SOURCES cli_safety_test.cpp
    LIBS kyr_test_tools
  )
  add_dependencies(cli_safety_tests kyr_cli kyr_core)
  target_compile_definitions(cli_safety_tests PRIVATE KYR_CLI_PROGRAM="$<TARGET_FILE:kyr_cli>"
                             KYR_CORE_LIBRARY="$<TARGET_FILE:kyr_core>")

  # Every handled signal ends the run soon wherever it waits: a standard
  # output or error nobody drains, an ffmpeg that ignores SIGTERM, the
  # render and the finish of each product.
  kyr_add_gtest(cli_signal_tests
    SOURCES cli_signals_test.cpp
    LIBS kyr_test_tools
  )
  add_dependencies(cli_signal_tests kyr_cli kyr_core)
  target_compile_definitions(cli_signal_tests PRIVATE KYR_CLI_PROGRAM="$<TARGET_FILE:kyr_cli>")
endif()
