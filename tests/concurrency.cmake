# The adapter's hooks from several threads at once against the simulator: replies reach their
# callers, command lines stay whole, frames keep coherent metadata through window changes, a
# reconnect, a stall and the adapter's destruction. tools/tsan runs it under ThreadSanitizer.
zembo_test(concurrency_test LABEL concurrency TIMEOUT 180
  SOURCES concurrency_test.cpp
  LIBS zemboTestSupport kivexAdapter zemboSim hvl::tcrCommon)
