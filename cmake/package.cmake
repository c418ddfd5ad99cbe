# `make package`: one Debian package "zorix" holding exactly what the install lays out, under
# /usr. Included after install.cmake.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "A one-window desktop tool that reads and writes six typed process values of an\
 automation device over Modbus TCP, through a link component loaded by class\
 identifier. Ships the device simulator zorix-device.")
set(CPACK_PACKAGE_CONTACT "zorix developers <zorix@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "zorix developers <zorix@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The runtime libraries are found from the binaries when dpkg-shlibdeps is at hand (it gives
# the versions as well); otherwise they are named here.
find_program(ZORIX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ZORIX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6widgets6, libqt6gui6, libqt6core6, libmodbus5")
endif()

include(CPack)
