# The tool's option parsing and run helpers are compiled in, as in their
# tests; the library's validation comes from the task subsystem.
kyr_add_fuzzer(cli_options
  SOURCES cli_options_fuzz.cpp ../../cli/cli_options.cpp ../../cli/cli_run.cpp ../../cli/cli_streams.cpp
  LIBS kyr_sub_task Threads::Threads)
