# What "cmake --install" puts under the prefix, in the GNU layout
# (GNUInstallDirs; a /usr prefix on Debian gives the multiarch library
# directory): the programs (and beside the TLS programs the links to the
# system's TLS libraries, qvd/ssl/CMakeLists.txt), libvexa.so with its soname and version, the
# public headers, the manual pages, a pkg-config file (vexa.pc) and a CMake
# package, so that find_package(vexa) gives the imported target vexa::vexa.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VEXA_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vexa)

install(TARGETS qvd qvsd qvrd qvsrd vexasend vexalisten RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vexa EXPORT vexaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/libqv/include/vexa.h
              ${PROJECT_SOURCE_DIR}/libqv/include/vexa_internal.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/libqv/include/vexa
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES ${VEXA_MAN_DIR}/qvd.1
              ${PROJECT_SOURCE_DIR}/examples/vexasend.1
              ${PROJECT_SOURCE_DIR}/examples/vexalisten.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The CMake package.
install(EXPORT vexaTargets NAMESPACE vexa:: DESTINATION ${VEXA_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vexaConfig.cmake.in
  ${CMAKE_BINARY_DIR}/install/vexaConfig.cmake
  INSTALL_DESTINATION ${VEXA_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/vexaConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/vexaConfig.cmake
              ${CMAKE_BINARY_DIR}/install/vexaConfigVersion.cmake
  DESTINATION ${VEXA_CMAKE_PACKAGE_DIR})

# The pkg-config file names the prefix that the installation actually uses
# (the one given to "cmake --install --prefix" or the configured one), so it
# is written when the installation runs.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(VEXA_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(VEXA_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
set(VEXA_PC_PREFIX "@VEXA_INSTALL_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vexa.pc.in ${CMAKE_BINARY_DIR}/install/vexa.pc.in @ONLY)
install(CODE "
  set(VEXA_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_BINARY_DIR}/install/vexa.pc.in\" \"${CMAKE_BINARY_DIR}/install/vexa.pc\"
                 @ONLY)
")
install(FILES ${CMAKE_BINARY_DIR}/install/vexa.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
