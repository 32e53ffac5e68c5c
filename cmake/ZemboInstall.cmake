# Installation and packaging.
#   - libkivexAdapter as a CMake package: find_package(KivexAdapter) gives Kivex::adapter.
#   - The framework stand-in as a package of its own, HvlTcrCommon (target hvl::tcrCommon): the
#     programs run with it, and an outside project builds against it where no framework is
#     installed. It is never installed when building against an installed framework.
#   - The programs zemboctl and zembosim, their man pages and zemboctl's bash completion.
#   - cpack -G DEB: one Debian package of all of it.
include(CMakePackageConfigHelpers)

set(zembo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake)
# Installed programs and libraries find the project's libraries wherever the prefix is.
set(zembo_library_rpath "$ORIGIN")
file(RELATIVE_PATH zembo_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set(zembo_program_rpath "$ORIGIN/${zembo_bin_to_lib}")

# zembo_install_package(<package> <namespace>): the export set <package>Targets under
# <namespace>, and the package's configuration (from cmake/<package>Config.cmake.in) and version
# files, so that find_package(<package>) works from the installed prefix.
function(zembo_install_package package namespace)
  set(destination ${zembo_cmake_dir}/${package})
  install(EXPORT ${package}Targets NAMESPACE ${namespace} DESTINATION ${destination})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/${package}Config.cmake.in
    ${PROJECT_BINARY_DIR}/${package}Config.cmake INSTALL_DESTINATION ${destination})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/${package}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/${package}Config.cmake
                ${PROJECT_BINARY_DIR}/${package}ConfigVersion.cmake
          DESTINATION ${destination})
endfunction()

# ---- The adapter library ----
set_target_properties(kivexAdapter PROPERTIES INSTALL_RPATH "${zembo_library_rpath}")
install(TARGETS kivexAdapter EXPORT KivexAdapterTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES
          ${PROJECT_SOURCE_DIR}/lib/include/kivex/zembo/comAdptZembo.h
          ${PROJECT_SOURCE_DIR}/lib/include/kivex/zembo/comAdptZemboSensor.h
          ${PROJECT_SOURCE_DIR}/lib/include/kivex/zembo/execAdptZembo.h
          ${PROJECT_BINARY_DIR}/generated/kivex/zembo/export.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kivex/zembo)
install(FILES ${PROJECT_SOURCE_DIR}/io/include/zembo/io/uniqueFd.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zembo/io)
zembo_install_package(KivexAdapter Kivex::)

if(ZEMBO_SYSTEM_FRAMEWORK)
  return()
endif()

# ---- The framework stand-in ----
set_target_properties(hvlTcrCommon PROPERTIES EXPORT_NAME tcrCommon
                                              INSTALL_RPATH "${zembo_library_rpath}")
install(TARGETS hvlTcrCommon EXPORT HvlTcrCommonTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/framework/include/hvl
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/receiver/include/zembo/receiver/statistics.h
              ${PROJECT_SOURCE_DIR}/receiver/include/zembo/receiver/senderFilter.h
              ${PROJECT_SOURCE_DIR}/receiver/include/zembo/receiver/poolBudget.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zembo/receiver)
zembo_install_package(HvlTcrCommon hvl::)

# ---- The programs ----
set_target_properties(zemboctl zembosim PROPERTIES INSTALL_RPATH "${zembo_program_rpath}")
install(TARGETS zemboctl zembosim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/app/zemboctl.1 ${PROJECT_SOURCE_DIR}/sim/zembosim.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/app/zemboctl.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zemboctl)
install(FILES ${PROJECT_SOURCE_DIR}/examples/sim.yaml ${PROJECT_SOURCE_DIR}/examples/box-template.yaml
              ${PROJECT_SOURCE_DIR}/examples/demo.zcl
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# ---- Debian package ----
set(CPACK_PACKAGE_NAME zembo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "zembo maintainers <zembo@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_STRIP_FILES ON)
# Run-time dependencies from the ELF files; the package's own libraries are found beside them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_BINARY_DIR}/framework ${CMAKE_BINARY_DIR}/lib)
# The leap-second list comes from the time zone database.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tzdata")
include(CPack)
