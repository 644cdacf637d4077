# The dependency check notices a package taken out of scripts/setup.sh's
# list: each case names a package and what the check must then say.
set(kyr_check_deps_cases
  "python3-scipy|imports scipy, from package python3-scipy, which scripts/setup.sh does not install"
  "sox|runs sox, from package sox, which scripts/setup.sh does not install"
  "hdf5-tools|runs h5dump, from package hdf5-tools, which scripts/setup.sh does not install"
  "zip|tests/tools/make_zip_fixtures.py: runs zip, from package zip,")
foreach(case IN LISTS kyr_check_deps_cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 package)
  list(GET fields 1 expected)
  add_test(NAME check_deps_without_${package}
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/scripts/check_deps.py --without ${package})
  # The check must fail (exit 1) and say why; the expression ties both.
  string(REPLACE "." "\\." expected_re "${expected}")
  set_tests_properties(check_deps_without_${package} PROPERTIES
                       PASS_REGULAR_EXPRESSION "what the repository uses that scripts/setup\\.sh does not install:.*${expected_re}"
                       TIMEOUT 1500)  # a bound on a hang: about 15 s, 100 s on a loaded machine
endforeach()
