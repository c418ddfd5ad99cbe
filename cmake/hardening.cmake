# The hardening Debian builds its packages with (dpkg-buildflags, hardening=+all): fortified
# libc calls, strong stack protector, format-string checks, position-independent executables,
# and relocations made read-only after a bind at load. The sanitizer, fuzz and ThreadSanitizer
# trees go without: the sanitizers replace the fortified calls with their own checks. And
# _FORTIFY_SOURCE needs an optimised build, so a Debug tree leaves it out.
if(ZORIX_SANITIZE OR ZORIX_FUZZ OR ZORIX_TSAN)
  return()
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
add_link_options(LINKER:-z,relro LINKER:-z,now)
