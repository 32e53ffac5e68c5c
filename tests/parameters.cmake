zembo_test(parameters_test LABEL loopback TIMEOUT 120
  SOURCES parameters_test.cpp
  LIBS zemboTestSupport kivexAdapter zemboSim hvl::tcrCommon)
zembo_test(window_test LABEL loopback TIMEOUT 120
  SOURCES window_test.cpp
  LIBS zemboTestSupport kivexAdapter zemboSim hvl::tcrCommon)
