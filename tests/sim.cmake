# The box simulator: device model (pure), its services through sockets, and zembosim as a process.
if(TARGET zemboSim)
  zembo_test(sim_model_test LABEL pure TIMEOUT 60
    SOURCES sim_model.cpp
    LIBS zemboTestSupport zemboSim)
  zembo_test(sim_box_test LABEL pure TIMEOUT 30
    SOURCES sim_box_test.cpp
    LIBS zemboSim)
  zembo_test(sim_fault_sequence_test LABEL pure TIMEOUT 30
    SOURCES sim_fault_sequence_test.cpp
    LIBS zemboSim)
  zembo_test(sim_loopback_test LABEL loopback TIMEOUT 60
    SOURCES sim_command.cpp sim_config.cpp sim_sensor.cpp sim_stream.cpp sim_robust.cpp
    LIBS zemboTestSupport zemboSim)
  if(TARGET zembosim)
    zembo_test(sim_program_test LABEL loopback TIMEOUT 60
      SOURCES sim_program.cpp
      LIBS zemboTestSupport zemboSim)
    target_compile_definitions(sim_program_test PRIVATE ZEMBOSIM_PATH="$<TARGET_FILE:zembosim>")
    add_dependencies(sim_program_test zembosim)
  endif()
endif()
