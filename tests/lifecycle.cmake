zembo_test(lifecycle_test LABEL loopback TIMEOUT 120
  SOURCES lifecycle_test.cpp
  LIBS zemboTestSupport kivexAdapter zemboSim hvl::tcrCommon)
