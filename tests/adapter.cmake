zembo_test(adapterObject_test LABEL pure TIMEOUT 60
  SOURCES adapterObject_test.cpp
  LIBS kivexAdapter hvl::tcrCommon)
