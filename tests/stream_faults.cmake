# The stream receiver fed through real UDP sockets on 127.0.0.1 by a scripted sender that
# loses, reorders, duplicates, breaks, delays or stops its datagrams.
zembo_test(stream_faults_test LABEL faults TIMEOUT 120
  SOURCES stream_faults_test.cpp
  LIBS hvl::tcrCommon)
