zembo_test(command_protocol_test LABEL pure TIMEOUT 30
  SOURCES command_protocol_test.cpp
  LIBS kivexAdapter hvl::tcrCommon)
zembo_test(command_channel_test LABEL loopback TIMEOUT 120
  SOURCES command_channel_test.cpp
  LIBS zemboTestSupport kivexAdapter zemboSim hvl::tcrCommon)
