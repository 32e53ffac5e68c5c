zembo_test(registers_test LABEL loopback TIMEOUT 120
  SOURCES registers_test.cpp
  LIBS zemboTestSupport kivexAdapter zemboSim hvl::tcrCommon)
