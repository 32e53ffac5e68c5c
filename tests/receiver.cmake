# The stream receiver: the frame assembler and the receiver's geometry checks (pure), then the
# receiver and the streaming adapter base fed by the simulator's stream generator (loopback).
zembo_test(receiver_assembler LABEL pure TIMEOUT 60
  SOURCES receiver_assembler.cpp
  LIBS zembo::receiver hvl::tcrCommon)

if(TARGET zemboSim)
  zembo_test(receiver_loopback LABEL loopback TIMEOUT 120
    SOURCES receiver_loopback.cpp
    LIBS hvl::tcrCommon zemboSim)
endif()
