# Resources: the adapter and the simulator with the process at its descriptor limit (every
# case lowers the limit of its own process), and a quick run of the soak program.
zembo_test(resources_test LABEL faults TIMEOUT 60
  SOURCES resources_test.cpp
  LIBS zemboTestSupport kivexAdapter zemboSim hvl::tcrCommon)

# The soak program is a benchmark, defined after this directory has been read (and only when
# benchmarks are built), so its quick run is added once the whole project has been read.
function(zembo_add_soak_quick_test)
  if(TARGET soakBench)
    add_test(NAME soak_quick COMMAND soakBench --scale 0.01)
    set_tests_properties(soak_quick PROPERTIES LABELS soak TIMEOUT 300)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL zembo_add_soak_quick_test)
