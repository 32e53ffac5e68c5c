# The stream receiver against a bare recvmmsg sink, fed by the simulator's stream generator.
# Meant for a Release build: receiverBench [seconds per run].
if(TARGET zemboSim)
  add_executable(receiverBench receiverBench.cpp)
  target_link_libraries(receiverBench PRIVATE hvl::tcrCommon zemboSim Threads::Threads)
endif()
