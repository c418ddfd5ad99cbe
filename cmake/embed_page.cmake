# Writes OUTPUT, a C++ file defining device::page::assets from the page's files:
#   cmake -DOUTPUT=... -DINDEX=... -DCSS=... -DJS=... -P embed_page.cmake
# The bytes go in as numbers, so no character of a file can end a literal early.
function(bytes_of file var)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  set(${var} "${hex}" PARENT_SCOPE)
endfunction()
bytes_of(${INDEX} index)
bytes_of(${CSS} css)
bytes_of(${JS} js)
file(WRITE ${OUTPUT}.tmp "// Generated from device/page/ by cmake/embed_page.cmake; do not edit.
#include \"device/page/page_assets.h\"

namespace device::page {
namespace {
const unsigned char index[] = {${index}};
const unsigned char css[] = {${css}};
const unsigned char js[] = {${js}};
}  // namespace

const Asset assets[3] = {
    {\"/\", \"text/html; charset=utf-8\", {reinterpret_cast<const char*>(index), sizeof index}},
    {\"/page.css\", \"text/css; charset=utf-8\", {reinterpret_cast<const char*>(css), sizeof css}},
    {\"/page.js\", \"text/javascript; charset=utf-8\", {reinterpret_cast<const char*>(js), sizeof js}},
};

}  // namespace device::page
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
