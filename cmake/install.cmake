# Installation (header, shared library, tool, manual page, CMake package,
# pkg-config file) and the Debian packages made from it by CPack.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(FILES ${PROJECT_SOURCE_DIR}/include/tessik32.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(TARGETS tessik32 EXPORT tessik32Targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
if(TARGET tessik)
    install(TARGETS tessik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
    install(FILES ${CMAKE_BINARY_DIR}/tessik.1.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
    # The settings file is the library's: its page goes with the library, the
    # calls' page with the development files.
    install(FILES ${CMAKE_BINARY_DIR}/tessik32.conf.5.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT runtime)
    install(FILES ${CMAKE_BINARY_DIR}/libtessik32.3.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
endif()

set(TSK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tessik32)
install(EXPORT tessik32Targets NAMESPACE tessik32:: DESTINATION ${TSK_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tessik32Config.cmake.in
                              ${CMAKE_BINARY_DIR}/tessik32Config.cmake
                              INSTALL_DESTINATION ${TSK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/tessik32ConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/tessik32Config.cmake
              ${CMAKE_BINARY_DIR}/tessik32ConfigVersion.cmake
        DESTINATION ${TSK_CMAKE_DIR} COMPONENT dev)

# The pkg-config file finds the prefix from its own place, so an install
# with another --prefix or DESTDIR works too.
file(RELATIVE_PATH TSK_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/packaging/tessik32.pc.in ${CMAKE_BINARY_DIR}/tessik32.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tessik32.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
              ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

# ---- Debian packages: cpack -G DEB in the build folder ------------------------------
set(CPACK_PACKAGE_NAME tessik32)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tessik32 developers")
set(CPACK_PACKAGE_CONTACT "tessik32 developers <tessik32@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small mail library: one SMTP send, one POP3 fetch")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtessik32-1)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "small mail library: one SMTP send, one POP3 fetch (shared library)\nSends one message through an SMTP relay, optionally with one attached file,\nand fetches the first message of a POP3 mailbox into a file.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtessik32-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "small mail library: one SMTP send, one POP3 fetch (development files)\nThe header, the CMake package (find_package(tessik32)) and the pkg-config file.")
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME tessik)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_TOOL_DESCRIPTION
    "command-line tool of the tessik32 mail library\ntessik send, tessik fetch, tessik check and tessik explain.")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
# The tool links the shared library: its package depends on the library's,
# and dpkg-shlibdeps finds the library in the build folder.
set(CPACK_COMPONENT_TOOL_DEPENDS runtime)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
include(CPack)
