# `make package`: one Debian package "zorix" holding exactly what the install lays out, under
# /usr. Included after install.cmake.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "A one-window desktop tool that reads and writes six typed process values of an
automation device over Modbus TCP, through a link component loaded by class
identifier. Ships the device simulator zorix-device.")
set(CPACK_PACKAGE_CONTACT "zorix developers <zorix@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "zorix developers <zorix@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the program and the component are built against, named outright so that the
# declaration does not depend on which of them a binary happens to reference directly; with
# dpkg-shlibdeps at hand the rest (C and C++ runtime) and exact minimum versions are added.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libqt6widgets6 (>= ${Qt6_VERSION}), libqt6gui6 (>= ${Qt6_VERSION}), libqt6core6 (>= ${Qt6_VERSION}), libmodbus5 (>= ${MODBUS_VERSION})")
find_program(ZORIX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ZORIX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
