# The stream header, the simulator's synthetic scene and its streaming unit.
zembo_test(stream_header_test LABEL pure TIMEOUT 30
  SOURCES stream_header_test.cpp
  LIBS hvl::tcrCommon)
zembo_test(stream_scene_test LABEL pure TIMEOUT 60
  SOURCES stream_scene_test.cpp
  LIBS zemboSim)
zembo_test(stream_generator_test LABEL loopback TIMEOUT 120
  SOURCES stream_generator_test.cpp
  LIBS zemboSim)
