# kyr_cli: option parsing and the run helpers are compiled straight into
# their test programs (the program itself links only libkyr_core.so).
kyr_add_gtest(cli_options_tests
  SOURCES
    cli_options_test.cpp
    ../../cli/cli_options.cpp
    ../../base/fs_utf8.cpp
    ../../base/held_path.cpp
    ../../base/folder_claim.cpp
  LIBS kyr_test_tools
)

kyr_add_gtest(cli_run_tests
  SOURCES
    cli_run_test.cpp
    ../../cli/cli_run.cpp
    ../../cli/cli_streams.cpp
    ../../cli/cli_options.cpp
    ../../base/fs_utf8.cpp
    ../../base/held_path.cpp
    ../../base/folder_claim.cpp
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

  # Inputs that fail (a broken stream, containers without E-AC-3, cut or
  # of several tracks) and work and temporary folders that fail: one error
  # that says where and why.
  kyr_add_gtest(cli_input_fault_tests
    SOURCES cli_input_faults_test.cpp cli_input_faults_containers_test.cpp cli_input_faults_tracks_test.cpp
    LIBS kyr_test_tools
  )
  add_dependencies(cli_input_fault_tests kyr_cli kyr_core)
  target_compile_definitions(cli_input_fault_tests PRIVATE KYR_CLI_PROGRAM="$<TARGET_FILE:kyr_cli>")

  # Containers whose JOC track keeps its own clock: it starts late, or its
  # timestamps jump.
  kyr_add_gtest(cli_track_clock_tests
    SOURCES cli_track_clock_test.cpp
    LIBS kyr_test_tools
  )
  add_dependencies(cli_track_clock_tests kyr_cli kyr_core)
  target_compile_definitions(cli_track_clock_tests PRIVATE KYR_CLI_PROGRAM="$<TARGET_FILE:kyr_cli>")

  # Core PCM holding a NaN or an infinity, supplied or decoded: every road
  # fails at the frame that holds it and leaves only the report.
  kyr_add_gtest(cli_core_pcm_tests
    SOURCES cli_core_pcm_test.cpp
    LIBS kyr_test_tools
  )
  add_dependencies(cli_core_pcm_tests kyr_cli kyr_core)
  target_compile_definitions(cli_core_pcm_tests PRIVATE KYR_CLI_PROGRAM="$<TARGET_FILE:kyr_cli>")

  # The peak and the frames above full scale reported for each road are the
  # product's; a clipping ADM master under each clip action.
  kyr_add_gtest(cli_levels_tests
    SOURCES cli_levels_test.cpp
    LIBS kyr_test_tools
  )
  add_dependencies(cli_levels_tests kyr_cli kyr_core)
  target_compile_definitions(cli_levels_tests PRIVATE KYR_CLI_PROGRAM="$<TARGET_FILE:kyr_cli>")

  # No file of the user's is ever lost: bad command lines, signals and a
  # file-size limit at every point of each road.
  kyr_add_gtest(cli_safety_tests
    SOURCES cli_safety_test.cpp
    LIBS kyr_sub_hrtf kyr_test_tools
  )
  add_dependencies(cli_safety_tests kyr_cli kyr_core)
  target_compile_definitions(cli_safety_tests PRIVATE KYR_CLI_PROGRAM="$<TARGET_FILE:kyr_cli>"
                             KYR_CORE_LIBRARY="$<TARGET_FILE:kyr_core>")

  # The paths the program is pointed at: every written path as a folder, a
  # FIFO, a socket or a device, read paths that are no files, folders made
  # (or not) on every road, a report or metadata JSON that cannot be
  # written, FIFO readers that never read.
  kyr_add_gtest(cli_paths_tests
    SOURCES cli_paths_test.cpp
    LIBS kyr_test_tools
  )
  add_dependencies(cli_paths_tests kyr_cli kyr_core)
  target_compile_definitions(cli_paths_tests PRIVATE KYR_CLI_PROGRAM="$<TARGET_FILE:kyr_cli>")

  # Places sure to fail refused before the run (dry run or not), links
  # written through, and a report that cannot be written saying where and
  # why.
  kyr_add_gtest(cli_places_tests
    SOURCES cli_places_test.cpp
    LIBS kyr_test_tools
  )
  add_dependencies(cli_places_tests kyr_cli kyr_core)
  target_compile_definitions(cli_places_tests PRIVATE KYR_CLI_PROGRAM="$<TARGET_FILE:kyr_cli>")

  # Runs as root in folders others may write, with a second user acting
  # before and during the run: every name decided once and held.
  kyr_add_gtest(cli_shared_folder_tests
    SOURCES cli_shared_folders_test.cpp
    LIBS kyr_test_tools
  )
  add_dependencies(cli_shared_folder_tests kyr_cli kyr_core)
  target_compile_definitions(cli_shared_folder_tests PRIVATE KYR_CLI_PROGRAM="$<TARGET_FILE:kyr_cli>")

  # Runs at the same time with the same missing folders: the last of them
  # to end removes the folders made for them.
  kyr_add_gtest(cli_shared_run_tests
    SOURCES cli_shared_runs_test.cpp
    LIBS kyr_test_tools
  )
  add_dependencies(cli_shared_run_tests kyr_cli kyr_core)
  target_compile_definitions(cli_shared_run_tests PRIVATE KYR_CLI_PROGRAM="$<TARGET_FILE:kyr_cli>")

  # Where a product's bytes go on every road: character devices written in
  # place, a device that refuses seeks, and full, read-only and limited
  # disks, each failure with the system's reason.
  kyr_add_gtest(cli_product_files_tests
    SOURCES cli_product_files_test.cpp
    LIBS kyr_test_tools
  )
  add_dependencies(cli_product_files_tests kyr_cli kyr_core)
  target_compile_definitions(cli_product_files_tests PRIVATE KYR_CLI_PROGRAM="$<TARGET_FILE:kyr_cli>")

  # Long and odd names: every line shows a path by its ends, escaped, and
  # every JSON written parses; replaced files keep their modes; the
  # metadata JSON stays only beside a run that succeeded.
  kyr_add_gtest(cli_names_tests
    SOURCES cli_names_test.cpp
    LIBS kyr_test_tools
  )
  add_dependencies(cli_names_tests kyr_cli kyr_core)
  target_compile_definitions(cli_names_tests PRIVATE KYR_CLI_PROGRAM="$<TARGET_FILE:kyr_cli>")

  # Texts read from files (the compiled HRTF cache, the personalized model,
  # the kernel tables) holding terminal commands, line breaks and bytes that
  # are no UTF-8: every line and JSON shows them escaped, in a dry run and
  # a run.
  kyr_add_gtest(cli_file_texts_tests
    SOURCES cli_file_texts_test.cpp
    LIBS kyr_sub_hrtf kyr_test_tools
  )
  add_dependencies(cli_file_texts_tests kyr_cli kyr_core)
  target_compile_definitions(cli_file_texts_tests PRIVATE KYR_CLI_PROGRAM="$<TARGET_FILE:kyr_cli>")

  # Every handled signal ends the run soon wherever it waits: a standard
  # output or error nobody drains, an ffmpeg that ignores SIGTERM, the
  # render and the finish of each product.
  kyr_add_gtest(cli_signal_tests
    SOURCES cli_signals_test.cpp
    LIBS kyr_test_tools
  )
  add_dependencies(cli_signal_tests kyr_cli kyr_core)
  target_compile_definitions(cli_signal_tests PRIVATE KYR_CLI_PROGRAM="$<TARGET_FILE:kyr_cli>")

  # Nothing the program starts outlives it: ffmpeg under a wrapper script
  # (signalled, ignoring SIGTERM, leaving a helper in the background, in
  # ffmpeg's group or in a session or group of its own).
  kyr_add_gtest(cli_children_tests
    SOURCES cli_children_test.cpp
    LIBS kyr_test_tools
  )
  add_dependencies(cli_children_tests kyr_cli kyr_core)
  target_compile_definitions(cli_children_tests PRIVATE KYR_CLI_PROGRAM="$<TARGET_FILE:kyr_cli>")
endif()
