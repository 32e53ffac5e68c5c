# The command console: its text handling and pixel arithmetic, the recipes and publishers read
# back with cfitsio and libpng (pure), and zemboctl as a process against zembosim as a process,
# from a script and at a terminal under tmux (loopback).
zembo_test(console_text_test LABEL pure TIMEOUT 30
  SOURCES console_text_test.cpp
  LIBS zemboConsole hvl::tcrCommon)
zembo_test(console_publish_test LABEL pure TIMEOUT 60
  SOURCES console_publish_test.cpp
  LIBS zemboPlugins hvl::tcrCommon PkgConfig::CFITSIO PkgConfig::PNG)
if(TARGET zembosim AND TARGET zemboctl AND TARGET zemboSim)
  zembo_test(console_program_test LABEL loopback TIMEOUT 120
    SOURCES console_program_test.cpp
    LIBS zemboSim hvl::tcrCommon PkgConfig::CFITSIO PkgConfig::PNG)
  target_compile_definitions(console_program_test PRIVATE
    ZEMBOCTL_PATH="$<TARGET_FILE:zemboctl>"
    ZEMBOSIM_PATH="$<TARGET_FILE:zembosim>"
    EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
  add_dependencies(console_program_test zemboctl zembosim)
endif()
