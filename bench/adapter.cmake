# What a user waits for through the camera adapter (command round trip, configuration passes,
# window change, connect) against the in-process simulator, each beside a bare client of the
# same peer. Meant for a Release build; bench/run runs it with the other benchmarks.
add_executable(adapterBench ${CMAKE_CURRENT_LIST_DIR}/adapterBench.cpp)
target_link_libraries(adapterBench PRIVATE zemboBoxConfig kivexAdapter zemboSim hvl::tcrCommon zembo::wire Threads::Threads)
