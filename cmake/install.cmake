# The installed tree, relative to any prefix:
#   bin/zorix-sample, bin/zorix-device, bin/zorix
#   lib/zorix/libzorixlink.so, lib/zorix/com/{CLSID}.server   (the registration points at
#                                          ../libzorixlink.so, so the tree can be moved whole)
#   lib/zorix/libzorixtls.so                (TLS, loaded beside the link or from a program's
#                                          ../lib/zorix at the first TLS route)
#   share/applications, share/icons/hicolor, share/man/man1 (compressed),
#   share/doc/zorix (README, DEP-5 copyright, compressed changelog), share/lintian/overrides
#   lib/zorix/zorix-surrogate, lib/zorix/com-local/{CLSID}.server
#                                          (the link as a local server: the registration
#                                          names ../zorix-surrogate and ../libzorixlink.so)
#   lib/systemd/user/zorix-device.service                     (optional user unit; under
#                                          share/systemd/user for a prefix whose share/ is
#                                          the user's XDG_DATA_HOME, ~/.local)
#   lib/libzorix.so.1, include/zorix/{link,com}/, lib/cmake/zorix/, lib/pkgconfig/zorix.pc
#                                          (the link for other programs: the library, its
#                                          headers, the CMake package and the pkg-config file)
# The window program is Project1 in the build tree; installed on a system path it gets a name
# of the project's own rather than a generic capitalised one. "lib" is fixed rather than the
# multiarch library directory: the component layer looks for the registration at
# <program dir>/../lib/zorix/com, or at zorix/com beside libzorix.so, which must therefore lie
# in lib/ as well. The component is private, not a library on the linker's path.
#
# Included at the end of the top-level CMakeLists.txt, once every target exists.

set(ZORIX_INSTALL_BINDIR bin)
set(ZORIX_INSTALL_LIBDIR lib)
set(ZORIX_INSTALL_COMPONENTDIR ${ZORIX_INSTALL_LIBDIR}/zorix)
set(ZORIX_INSTALL_REGISTRYDIR ${ZORIX_INSTALL_COMPONENTDIR}/com)
set(ZORIX_INSTALL_DOCDIR share/doc/zorix)
set(ZORIX_INSTALL_MANDIR share/man/man1)
set(ZORIX_PROGRAM_NAME zorix-sample)
# A placeholder under the reserved example.org domain, which reaches no one: replace it with a
# real address before the package is published.
set(ZORIX_MAINTAINER "zorix developers <packages@zorix.example.org>")

# Installing (and packaging, which installs) takes what has been built and builds nothing:
# `make install` and `make package` build first, and a package made in a test must not start
# a rebuild of the whole tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

foreach(target Project1 zorix-device zorix zorix_component zorix-surrogate zorix_link_shared)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "install: target ${target} is missing")
  endif()
endforeach()

include(cmake/docs.cmake)

install(PROGRAMS $<TARGET_FILE:Project1> DESTINATION ${ZORIX_INSTALL_BINDIR}
        RENAME ${ZORIX_PROGRAM_NAME})
install(TARGETS zorix-device zorix RUNTIME DESTINATION ${ZORIX_INSTALL_BINDIR})
install(FILES packaging/zorix.bash-completion DESTINATION share/bash-completion/completions
        RENAME zorix)
install(TARGETS zorix_component zorix_tls_module LIBRARY DESTINATION ${ZORIX_INSTALL_COMPONENTDIR})
# The link for other programs, on the linker's path; the rest of it follows below.
install(TARGETS zorix_link_shared EXPORT zorix LIBRARY DESTINATION ${ZORIX_INSTALL_LIBDIR})

# The registration the build writes already names the library relative to its own directory,
# which holds in the installed tree as well; installing that very file keeps one source.
install(FILES ${ZORIX_COM_REGISTRY_DIR}/${ZORIX_LINK_CLSID}.server
        DESTINATION ${ZORIX_INSTALL_REGISTRYDIR})

# The local-server form of the link: the surrogate program beside the component, and its
# registration, relative to each other as in the build tree.
install(TARGETS zorix-surrogate RUNTIME DESTINATION ${ZORIX_INSTALL_COMPONENTDIR})
install(FILES ${ZORIX_COM_LOCAL_REGISTRY_DIR}/${ZORIX_LINK_CLSID}.server
        DESTINATION ${ZORIX_INSTALL_COMPONENTDIR}/com-local)

# A stripping install (the package's) strips as Debian's packaging does: all symbols of the
# programs, those not needed for dynamic linking of the component, and the compilers'
# identification in .comment, which no installed binary needs.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    set(zorix_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    foreach(zorix_strip
            \"${ZORIX_INSTALL_BINDIR}/${ZORIX_PROGRAM_NAME}|--strip-all\"
            \"${ZORIX_INSTALL_BINDIR}/$<TARGET_FILE_NAME:zorix-device>|--strip-all\"
            \"${ZORIX_INSTALL_COMPONENTDIR}/$<TARGET_FILE_NAME:zorix-surrogate>|--strip-all\"
            \"${ZORIX_INSTALL_COMPONENTDIR}/$<TARGET_FILE_NAME:zorix_component>|--strip-unneeded\"
            \"${ZORIX_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:zorix_link_shared>|--strip-unneeded\")
      string(REPLACE \"|\" \";\" zorix_strip \"\${zorix_strip}\")
      list(GET zorix_strip 0 zorix_file)
      list(GET zorix_strip 1 zorix_how)
      execute_process(COMMAND \"${CMAKE_STRIP}\" \${zorix_how} --remove-section=.comment
                              \"\${zorix_root}/\${zorix_file}\"
                      RESULT_VARIABLE zorix_status)
      if(NOT zorix_status EQUAL 0)
        message(FATAL_ERROR \"strip \${zorix_file} failed\")
      endif()
    endforeach()
  endif()
")

# The link for other programs. The headers keep their paths of the source tree under
# include/zorix ("link/ZoRixDll_TLB.h"): the link's declarations and what they and a caller
# need of the component layer (the apartment, creation and its reasons, the error thrown).
# The CMake package and zorix.pc name everything relative to their own place, so that they
# hold wherever the tree is installed or moved. None of it needs Qt.
set(ZORIX_INSTALL_INCLUDEDIR include/zorix)
set(ZORIX_INSTALL_CMAKEDIR ${ZORIX_INSTALL_LIBDIR}/cmake/zorix)
install(FILES ${PROJECT_SOURCE_DIR}/link/ZoRixDll_TLB.h ${PROJECT_SOURCE_DIR}/link/ZoRixStatus.h
        DESTINATION ${ZORIX_INSTALL_INCLUDEDIR}/link)
install(FILES ${PROJECT_SOURCE_DIR}/com/apartment.h ${PROJECT_SOURCE_DIR}/com/create.h
        DESTINATION ${ZORIX_INSTALL_INCLUDEDIR}/com)
set(zorix_base ${PROJECT_SOURCE_DIR}/com/base)
install(FILES ${zorix_base}/error.h ${zorix_base}/guid.h ${zorix_base}/hresult.h
              ${zorix_base}/ref.h ${zorix_base}/unknown.h
        DESTINATION ${ZORIX_INSTALL_INCLUDEDIR}/com/base)
install(EXPORT zorix NAMESPACE zorix:: FILE zorix-targets.cmake
        DESTINATION ${ZORIX_INSTALL_CMAKEDIR})
include(CMakePackageConfigHelpers)
file(WRITE ${PROJECT_BINARY_DIR}/cmake/zorix-config.cmake
     "include(\"\${CMAKE_CURRENT_LIST_DIR}/zorix-targets.cmake\")\n")
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/zorix-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/zorix-config.cmake
              ${PROJECT_BINARY_DIR}/cmake/zorix-config-version.cmake
        DESTINATION ${ZORIX_INSTALL_CMAKEDIR})
configure_file(${PROJECT_SOURCE_DIR}/packaging/zorix.pc.in ${PROJECT_BINARY_DIR}/zorix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zorix.pc DESTINATION ${ZORIX_INSTALL_LIBDIR}/pkgconfig)

set(zorix_packaging ${PROJECT_SOURCE_DIR}/packaging)
# The window on a device, and the window on a simulator that starts and ends with it.
install(FILES ${zorix_packaging}/zorix.desktop ${zorix_packaging}/zorix-simulated.desktop
        DESTINATION share/applications)
install(FILES ${zorix_packaging}/zorix.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${zorix_packaging}/zorix-48.png DESTINATION share/icons/hicolor/48x48/apps
        RENAME zorix.png)
install(FILES ${ZORIX_MAN_PAGES} DESTINATION ${ZORIX_INSTALL_MANDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CONTRIBUTING.md
              ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${ZORIX_DOC_FILES}
        DESTINATION ${ZORIX_INSTALL_DOCDIR})
# The documents keep their places beside the README, so that its links hold when installed.
install(FILES ${PROJECT_SOURCE_DIR}/docs/usage.md ${PROJECT_SOURCE_DIR}/docs/link.md
              ${PROJECT_SOURCE_DIR}/docs/architecture.md
              ${PROJECT_SOURCE_DIR}/docs/benchmarks.md ${PROJECT_SOURCE_DIR}/docs/screenshot.png
              ${PROJECT_SOURCE_DIR}/docs/page.png
        DESTINATION ${ZORIX_INSTALL_DOCDIR}/docs)
# The routes the documents start from.
install(FILES ${PROJECT_SOURCE_DIR}/examples/routes/readonly-first.routes
              ${PROJECT_SOURCE_DIR}/examples/routes/soft-plc.routes
              ${PROJECT_SOURCE_DIR}/examples/routes/tls-802.routes
        DESTINATION ${ZORIX_INSTALL_DOCDIR}/examples/routes)
install(FILES ${PROJECT_SOURCE_DIR}/examples/link/read_write.cpp
              ${PROJECT_SOURCE_DIR}/examples/link/CMakeLists.txt
        DESTINATION ${ZORIX_INSTALL_DOCDIR}/examples/link)
# Where a rule of Debian's package checker cannot apply, each with its reason.
install(FILES ${zorix_packaging}/lintian-overrides DESTINATION share/lintian/overrides
        RENAME zorix)

# A unit file needs the program's absolute path, which is only known once the prefix is: the
# unit is written at install time for the prefix the install is made for (/usr in the
# package). Moving the tree later leaves this one file pointing at the old place.
# Each prefix gets its own scratch copy, so that installs into several prefixes at once
# (tests, packaging) do not write over each other's.
install(CODE "
  string(MD5 zorix_unit_key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(zorix_unit \"${PROJECT_BINARY_DIR}/install-time/\${zorix_unit_key}/zorix-device.service\")
  set(ZORIX_DEVICE_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${ZORIX_INSTALL_BINDIR}/zorix-device\")
  configure_file(\"${zorix_packaging}/zorix-device.service.in\" \"\${zorix_unit}\" @ONLY)
  # systemd looks for a user's own units in XDG_DATA_HOME/systemd/user, not under lib/: an
  # install into ~/.local puts the unit there.
  set(zorix_data_home \"\$ENV{XDG_DATA_HOME}\")
  if(NOT zorix_data_home)
    set(zorix_data_home \"\$ENV{HOME}/.local/share\")
  endif()
  set(zorix_unit_dir \"\${CMAKE_INSTALL_PREFIX}/${ZORIX_INSTALL_LIBDIR}/systemd/user\")
  if(\"\${CMAKE_INSTALL_PREFIX}/share\" STREQUAL zorix_data_home)
    set(zorix_unit_dir \"\${CMAKE_INSTALL_PREFIX}/share/systemd/user\")
  endif()
  file(INSTALL DESTINATION \"\${zorix_unit_dir}\" TYPE FILE FILES \"\${zorix_unit}\")
  file(REMOVE_RECURSE \"${PROJECT_BINARY_DIR}/install-time/\${zorix_unit_key}\")
")
