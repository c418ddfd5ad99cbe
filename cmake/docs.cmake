# The documents an install carries besides the README, made in the build tree:
#   ZORIX_MAN_PAGES  the manual pages, compressed as Debian ships them
#   ZORIX_DOC_FILES  copyright (machine-readable, from LICENSE) and the compressed changelog
# gzip -n leaves out the name and time stamp, so that the same sources give the same bytes.

set(zorix_docs_dir ${PROJECT_BINARY_DIR}/docs)
set(zorix_packaging ${PROJECT_SOURCE_DIR}/packaging)

find_program(ZORIX_GZIP gzip REQUIRED)
set(ZORIX_MAN_PAGES)
set(zorix_compressed)
# The changelog's entries are signed by the maintainer the package names.
configure_file(${zorix_packaging}/changelog.in ${zorix_docs_dir}/changelog @ONLY)
foreach(source ${zorix_packaging}/zorix-device.1 ${zorix_packaging}/zorix-sample.1
               ${zorix_packaging}/zorix.1
               ${zorix_docs_dir}/changelog)
  get_filename_component(name ${source} NAME)
  set(out ${zorix_docs_dir}/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${zorix_docs_dir}
    COMMAND ${ZORIX_GZIP} -9nc ${source} > ${out}
    DEPENDS ${source} VERBATIM)
  list(APPEND zorix_compressed ${out})
  if(name MATCHES "\\.1$")
    list(APPEND ZORIX_MAN_PAGES ${out})
  endif()
endforeach()
add_custom_target(zorix_docs ALL DEPENDS ${zorix_compressed})

# The copyright file in the format Debian reads by machine, its licence text taken from
# LICENSE so that the two cannot drift apart.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE zorix_licence)
if(NOT zorix_licence MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.+)$")
  message(FATAL_ERROR "LICENSE: expected the MIT licence with one copyright line")
endif()
set(zorix_holder "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" zorix_grant)
# Each line of a field's continuation starts with a space; an empty one is a lone full stop.
string(REPLACE "\n\n" "\n.\n" zorix_grant "${zorix_grant}")
string(REPLACE "\n" "\n " zorix_grant "${zorix_grant}")
file(CONFIGURE OUTPUT ${zorix_docs_dir}/copyright @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: zorix
Upstream-Contact: @ZORIX_MAINTAINER@

Files: *
Copyright: @zorix_holder@
License: Expat
 @zorix_grant@
")
set(ZORIX_DOC_FILES ${zorix_docs_dir}/copyright ${zorix_docs_dir}/changelog.gz)
