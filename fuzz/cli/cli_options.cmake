kyr_add_fuzzer(cli_options
  SOURCES cli_options_fuzz.cpp ../../cli/cli_options.cpp ../../task/fs_utf8.cpp
  LIBS Threads::Threads)
