# Frames per second of the simulated streaming unit against a bare sender of the same datagrams.
add_executable(generatorBench ${CMAKE_CURRENT_LIST_DIR}/generatorBench.cpp)
target_link_libraries(generatorBench PRIVATE zemboSim)
