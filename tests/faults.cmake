# Faults and hostile input: parsers fed the largest text each channel can deliver, and the
# command, configuration and sensor channels against a box that misbehaves on purpose.
zembo_test(hostile_text_test LABEL faults TIMEOUT 60
  SOURCES hostile_text_test.cpp
  LIBS kivexAdapter)
# Several cases wait out the adapter's 3 s receive timeout once or twice.
zembo_test(channel_faults_test LABEL faults TIMEOUT 120
  SOURCES channel_faults_test.cpp
  LIBS zemboTestSupport kivexAdapter zemboSim hvl::tcrCommon)
