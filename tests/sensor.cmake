# The sensor client: record parsing (pure) and requests to a scripted server (loopback).
zembo_test(sensor_extract LABEL pure TIMEOUT 30
  SOURCES sensor_extract.cpp
  LIBS kivexAdapter)

# Three tests wait out the client's 3 s bound and one looks up missing names, which a slow name
# server can stretch; the rest take milliseconds.
zembo_test(sensor_client LABEL loopback TIMEOUT 60
  SOURCES sensor_client.cpp
  LIBS zemboTestSupport kivexAdapter)
