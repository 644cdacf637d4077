kyr_add_gtest(base_tests
  SOURCES
    status_test.cpp
    bit_reader_test.cpp
    sha256_test.cpp
    native_threads_test.cpp
    worker_pool_test.cpp
    mini_json_test.cpp
    fs_utf8_test.cpp
    held_path_test.cpp
    folder_claim_test.cpp
    file_roles_test.cpp
    utf8_text_test.cpp
    proc_stat_test.cpp
  LIBS kyr_sub_base kyr_test_tools
  LABELS threads
)
