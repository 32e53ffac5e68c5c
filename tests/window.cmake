zembo_test(roi_test LABEL pure TIMEOUT 30
  SOURCES roi_test.cpp
  LIBS zemboTestSupport kivexAdapter zemboSim hvl::tcrCommon)
