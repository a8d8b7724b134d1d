# Install rules of the Linux build, from which the two .deb packages are
# staged, one install component each:
#   lib: libpadlink.so with its soname, the header, a pkg-config file and a
#        CMake package (both relocatable: they find the prefix from where
#        they lie) and the integrator's documents (package padlink);
#   sim: padsim with its sample scenarios and the test doubles, the
#        substitute serial and purse parameter drivers, with their
#        documents (package padlink-sim), so that no test double lands in
#        a production system with the library.
# The version is project(VERSION) everywhere.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(padlink PROPERTIES VERSION ${PROJECT_VERSION}
                      SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(padlink INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# Read by the packaging script, so that the bundles are named from here.
file(WRITE ${CMAKE_BINARY_DIR}/padlink-version.txt "${PROJECT_VERSION}\n")

set(PADLINK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/padlink)
set(PADLINK_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(PADLINK_DRIVERS_DIR ${CMAKE_INSTALL_LIBDIR}/padlink/drivers)
set(PADLINK_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/padlink)
set(PADLINK_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/padlink)
set(PADLINK_SIM_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/padlink-sim)

install(TARGETS padlink EXPORT padlink-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib)
install(FILES ${CMAKE_SOURCE_DIR}/include/padlink.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT lib)

# pkg-config: the prefix is found from the .pc file's own folder.
file(RELATIVE_PATH PADLINK_PC_TO_PREFIX /${PADLINK_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" PADLINK_PC_TO_PREFIX "${PADLINK_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/padlink.pc.in
               ${CMAKE_BINARY_DIR}/packaging/padlink.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/padlink.pc DESTINATION ${PADLINK_PKGCONFIG_DIR}
        COMPONENT lib)

# CMake: find_package(padlink) gives padlink::padlink.
install(EXPORT padlink-targets NAMESPACE padlink:: DESTINATION ${PADLINK_CMAKE_DIR}
        COMPONENT lib)
configure_package_config_file(${CMAKE_SOURCE_DIR}/packaging/padlink-config.cmake.in
                              ${CMAKE_BINARY_DIR}/packaging/padlink-config.cmake
                              INSTALL_DESTINATION ${PADLINK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/padlink-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/padlink-config.cmake
              ${CMAKE_BINARY_DIR}/packaging/padlink-config-version.cmake
        DESTINATION ${PADLINK_CMAKE_DIR} COMPONENT lib)

# A document as shipped: without its passages on the source tree
# (packaging/shipped_doc.sh), written at build time.
function(padlink_install_doc source name destination component)
  set(out ${CMAKE_BINARY_DIR}/packaging/doc/${name})
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/doc
                     COMMAND ${CMAKE_SOURCE_DIR}/packaging/shipped_doc.sh ${source} ${out}
                     DEPENDS ${source} ${CMAKE_SOURCE_DIR}/packaging/shipped_doc.sh)
  string(MAKE_C_IDENTIFIER ${name} target)
  add_custom_target(shipped_doc_${target} ALL DEPENDS ${out})
  install(FILES ${out} DESTINATION ${destination} COMPONENT ${component})
endfunction()

# The simulator and its sample scenarios.
if(TARGET padsim)
  install(TARGETS padsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
  file(GLOB PADLINK_SAMPLE_SCENARIOS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/scenarios/*.json)
  # The benchmark's scenarios need the benchmark's own driver records.
  list(FILTER PADLINK_SAMPLE_SCENARIOS EXCLUDE REGEX "/bench-[^/]*\\.json$")
  install(FILES ${PADLINK_SAMPLE_SCENARIOS} DESTINATION ${PADLINK_SHARE_DIR}/scenarios
          COMPONENT sim)
  padlink_install_doc(${CMAKE_SOURCE_DIR}/sim/README.md padsim.md ${PADLINK_SIM_DOC_DIR} sim)
  install(FILES ${CMAKE_SOURCE_DIR}/sim/docs/interactive-pad.png
          DESTINATION ${PADLINK_SIM_DOC_DIR}/docs COMPONENT sim)
  # The demo scenario's purse driver records, beside it.
  install(FILES ${CMAKE_SOURCE_DIR}/tools/demo_records.txt
          DESTINATION ${PADLINK_SHARE_DIR}/scenarios COMPONENT sim)
endif()

# The complete substitute drivers (the variants without an entry point are
# for the tests only) and the purse driver's sample records.
foreach(driver serialdrv kcbdrv tcpdrv)
  if(TARGET ${driver})
    install(TARGETS ${driver} LIBRARY DESTINATION ${PADLINK_DRIVERS_DIR} COMPONENT sim)
  endif()
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/drivers/sample_records.txt
              ${CMAKE_SOURCE_DIR}/drivers/sample_records_extended.txt
        DESTINATION ${PADLINK_DRIVERS_DIR} COMPONENT sim)
padlink_install_doc(${CMAKE_SOURCE_DIR}/drivers/README.md drivers.md ${PADLINK_SIM_DOC_DIR} sim)

install(FILES ${CMAKE_SOURCE_DIR}/docs/integrating.md ${CMAKE_SOURCE_DIR}/LICENSE
        DESTINATION ${PADLINK_DOC_DIR} COMPONENT lib)
