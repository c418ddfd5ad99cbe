# `make package`: one Debian package "zorix" holding exactly what the install lays out, under
# /usr. Included after install.cmake.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "A one-window desktop tool that reads and writes six typed process values of an
automation device over Modbus TCP, through a link component loaded by class
identifier. Ships the device simulator zorix-device, and the link as a library
for other programs: libzorix.so, its headers, a CMake package and zorix.pc.")
set(CPACK_PACKAGE_CONTACT "${ZORIX_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZORIX_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the project config file below, not from CPack's dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake
     INPUT ${CMAKE_CURRENT_LIST_DIR}/package_depends.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)

# libzorix.so lies on the linker's path: the package tells dpkg-shlibdeps of other packages
# what a program linked against it depends on (shlibs), and has the linker's cache renewed
# when it is installed or removed (the ldconfig trigger, never a maintainer script).
set(zorix_control ${PROJECT_BINARY_DIR}/package-control)
file(CONFIGURE OUTPUT ${zorix_control}/shlibs @ONLY CONTENT
     "libzorix @PROJECT_VERSION_MAJOR@ zorix (>= @PROJECT_VERSION@)\n")
file(CONFIGURE OUTPUT ${zorix_control}/triggers CONTENT "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${zorix_control}/shlibs ${zorix_control}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
