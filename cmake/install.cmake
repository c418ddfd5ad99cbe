# The installed tree, relative to any prefix:
#   bin/Project1, bin/zorix-device
#   lib/libzorixlink.so, lib/zorix/com/{CLSID}.server   (the registration points at
#                                                        ../../libzorixlink.so, so the tree can
#                                                        be moved as a whole)
#   share/applications, share/icons/hicolor, share/man/man1, share/doc/zorix
#   lib/systemd/user/zorix-device.service               (optional user unit)
# "lib" is fixed rather than the multiarch library directory: the component layer looks for
# the registration at <program dir>/../lib/zorix/com.
#
# Included at the end of the top-level CMakeLists.txt, once every target exists.

set(ZORIX_INSTALL_BINDIR bin)
set(ZORIX_INSTALL_LIBDIR lib)
set(ZORIX_INSTALL_REGISTRYDIR ${ZORIX_INSTALL_LIBDIR}/zorix/com)
set(ZORIX_INSTALL_DOCDIR share/doc/zorix)
set(ZORIX_LINK_CLSID "{8879F4BD-1BE4-4BA3-93F2-7C096551B7F0}")

# Installing (and packaging, which installs) takes what has been built and builds nothing:
# `make install` and `make package` build first, and a package made in a test must not start
# a rebuild of the whole tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

foreach(target Project1 zorix-device zorixlink)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "install: target ${target} is missing")
  endif()
endforeach()

install(TARGETS Project1 zorix-device RUNTIME DESTINATION ${ZORIX_INSTALL_BINDIR})
install(TARGETS zorixlink LIBRARY DESTINATION ${ZORIX_INSTALL_LIBDIR})

# The registration the build writes already names the library relative to its own directory,
# which holds in the installed tree as well; installing that very file keeps one source.
install(FILES ${ZORIX_COM_REGISTRY_DIR}/${ZORIX_LINK_CLSID}.server
        DESTINATION ${ZORIX_INSTALL_REGISTRYDIR})

set(zorix_packaging ${PROJECT_SOURCE_DIR}/packaging)
install(FILES ${zorix_packaging}/zorix.desktop DESTINATION share/applications)
install(FILES ${zorix_packaging}/zorix.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${zorix_packaging}/zorix-48.png DESTINATION share/icons/hicolor/48x48/apps
        RENAME zorix.png)
install(FILES ${zorix_packaging}/zorix-device.1 DESTINATION share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${ZORIX_INSTALL_DOCDIR})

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
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${ZORIX_INSTALL_LIBDIR}/systemd/user\"
       TYPE FILE FILES \"\${zorix_unit}\")
  file(REMOVE_RECURSE \"${PROJECT_BINARY_DIR}/install-time/\${zorix_unit_key}\")
")
