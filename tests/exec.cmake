zembo_test(exec_test LABEL loopback TIMEOUT 60
  SOURCES exec_test.cpp
  LIBS zemboTestSupport kivexAdapter zemboSim hvl::tcrCommon)

# The program starts and explains itself.
add_test(NAME zemboctl_help COMMAND zemboctl --help)
set_tests_properties(zemboctl_help PROPERTIES LABELS pure TIMEOUT 30
  PASS_REGULAR_EXPRESSION "Usage: zemboctl --config FILE")
