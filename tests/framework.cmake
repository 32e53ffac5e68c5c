zembo_test(framework_test LABEL pure TIMEOUT 60
  SOURCES framework_test.cpp
  LIBS zemboConsole zemboPlugins hvl::tcrCommon)
