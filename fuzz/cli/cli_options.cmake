kyr_add_fuzzer(cli_options
  SOURCES cli_options_fuzz.cpp ../../cli/cli_options.cpp ../../base/fs_utf8.cpp ../../base/held_path.cpp
  LIBS Threads::Threads)
