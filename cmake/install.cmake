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
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT runtime)

# ---- Debian packages: cpack -G DEB in the build folder ------------------------------
set(TSK_DEB_MAINTAINER "tessik32 developers <developers@tessik32.org>" CACHE STRING
    "Maintainer of the Debian packages, as Name <address>")
set(TSK_ABI_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set(TSK_RUNTIME_PACKAGE libtessik32-${PROJECT_VERSION_MAJOR})

# Each package carries its copyright file and the changelog, as Debian asks;
# gzip -n keeps the file the same on every architecture (Multi-Arch: same).
set(TSK_DEB_DIR ${CMAKE_BINARY_DIR}/debian)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${TSK_DEB_DIR}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${TSK_DEB_DIR}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/symbols.in ${TSK_DEB_DIR}/symbols @ONLY)
file(WRITE ${TSK_DEB_DIR}/shlibs
     "libtessik32 ${PROJECT_VERSION_MAJOR} ${TSK_RUNTIME_PACKAGE} (>= ${TSK_ABI_VERSION})\n")
file(WRITE ${TSK_DEB_DIR}/triggers "activate-noawait ldconfig\n")
add_custom_command(OUTPUT ${TSK_DEB_DIR}/changelog.gz
    COMMAND gzip -9nc ${TSK_DEB_DIR}/changelog > ${TSK_DEB_DIR}/changelog.gz
    DEPENDS ${TSK_DEB_DIR}/changelog VERBATIM)
add_custom_target(tessik_deb_changelog ALL DEPENDS ${TSK_DEB_DIR}/changelog.gz)
foreach(pair runtime:${TSK_RUNTIME_PACKAGE} dev:libtessik32-dev tool:tessik)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 component)
    list(GET pair 1 package)
    if(component STREQUAL tool AND NOT TARGET tessik)
        continue()
    endif()
    install(FILES ${TSK_DEB_DIR}/copyright ${TSK_DEB_DIR}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TSK_RUNTIME_PACKAGE} COMPONENT runtime)

set(CPACK_PACKAGE_NAME tessik32)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tessik32 developers")
set(CPACK_PACKAGE_CONTACT "${TSK_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TSK_DEB_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shared library that the tool links is found in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# The library: shlibs and symbols files of its own, so that a program built
# against it depends on libtessik32-1 (>= MAJOR.MINOR) and not on this exact
# build; ldconfig runs through the trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${TSK_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${TSK_DEB_DIR}/shlibs ${TSK_DEB_DIR}/symbols ${TSK_DEB_DIR}/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "small mail library: one SMTP send, one POP3 fetch - shared library
tessik32 sends one message through an SMTP relay, optionally with one
attached file, and fetches the first message of a POP3 mailbox into a file.
A settings file can add TLS, a login (password or OAuth2 token) and a
transcript per host.
.
This package holds the shared library libtessik32.so.1.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtessik32-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "small mail library: one SMTP send, one POP3 fetch - development files
tessik32 sends one message through an SMTP relay, optionally with one
attached file, and fetches the first message of a POP3 mailbox into a file.
.
This package holds the C header tessik32.h, the CMake package
(find_package(tessik32), target tessik32::tessik32) and the pkg-config
file tessik32.pc.")
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME tessik)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_TOOL_DESCRIPTION
    "command-line mail sender and fetcher built on tessik32
tessik sends a message through an SMTP relay (tessik send), fetches the
first message of a POP3 mailbox into a message file (tessik fetch), checks
the settings file (tessik check) and explains the library's result codes
(tessik explain). It reads the same settings file as the library, for TLS
and logins per host.")
# The tool links the shared library: its package depends on the library's,
# and dpkg-shlibdeps finds the library in the build folder.
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_TOOL_DEPENDS runtime)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
# Multi-Arch: same for the library and -dev, and the trigger in place of
# ldconfig scripts: written into the finished packages.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/finish-debs.cmake)
include(CPack)
