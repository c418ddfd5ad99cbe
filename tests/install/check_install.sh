#!/usr/bin/env bash
# Installs the build into a fresh temporary prefix and checks the installed tree.
#   ZORIX_LINK_CLSID={...} check_install.sh BUILD_DIR MODE [PROBE]
# MODE: layout | desktop | component | simulator | library | package | lintian
# The library mode builds with $CXX and $CXXFLAGS (the build's compiler and its flags).
# Everything it makes lives under one temporary directory that is removed on exit; the
# simulator it starts listens on 127.0.0.1 on a port the system picks.
set -euo pipefail

build=$1 mode=$2 probe=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
clsid=${ZORIX_LINK_CLSID:?names the class identifier of the link component}
component=lib/zorix/libzorixlink.so
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")

work=$(mktemp -d "${TMPDIR:-/tmp}/zorix-install.XXXXXX")
device_pid=
cleanup() {
  if [ -n "$device_pid" ]; then kill -KILL "$device_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# What the install must lay out, relative to the prefix: nothing more, nothing less.
expected_files() { grep -v -e '^#' -e '^$' "$here/installed_files" | sed "s/@CLSID@/$clsid/" | sort; }

# Files and links under a directory, relative to it, sorted.
tree_files() { (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n' | sort); }

install_into() {
  cmake --install "$build" --prefix "$1" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install into $1"; }
}

# Starts the installed simulator on an ephemeral loopback port; sets device_pid, port.
start_device() {
  local prefix=$1; shift
  mkfifo "$work/device.out"
  "$prefix/bin/zorix-device" --listen 127.0.0.1:0 "$@" >"$work/device.out" 2>"$work/device.err" &
  device_pid=$!
  exec 3<"$work/device.out"
  local line=
  read -r -t 5 line <&3 || { cat "$work/device.err" >&2; fail "no listening line from zorix-device"; }
  echo "device: $line"
  [[ $line =~ listening\ on\ 127\.0\.0\.1:([0-9]+) ]] || fail "unexpected listening line: $line"
  port=${BASH_REMATCH[1]}
  [ "$port" -gt 0 ] || fail "port 0 in the listening line"
}

stop_device() {
  kill -TERM "$device_pid"
  local rc=0
  for _ in $(seq 50); do kill -0 "$device_pid" 2>/dev/null || break; sleep 0.1; done
  # Still running: cleanup kills it; waiting here would last until ctest's timeout.
  ! kill -0 "$device_pid" 2>/dev/null || fail "zorix-device still running 5 s after SIGTERM"
  wait "$device_pid" || rc=$?
  device_pid=
  [ "$rc" -eq 0 ] || fail "zorix-device exited with $rc after SIGTERM"
}

# One holding register by its 0-based number, in decimal, read with mbpoll (-0: 0-based
# reference numbers, which it also prints).
read_register() {
  local out
  out=$(timeout 10 mbpoll -m tcp -a 1 -t 4 -r "$2" -c 1 -1 -0 -p "$1" 127.0.0.1 2>&1) ||
    { echo "$out" >&2; fail "mbpoll read of register $2"; }
  [[ $out =~ \[$2\]:[[:space:]]+(-?[0-9]+) ]] || { echo "$out" >&2; fail "no value in mbpoll output"; }
  echo "${BASH_REMATCH[1]}"
}

# Packs the build's install into a Debian package under $work/deb; prints its path.
make_deb() {
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack"; }
  local debs=("$work"/deb/zorix_*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one zorix_*.deb, got: ${debs[*]}"
  echo "${debs[0]}"
}

prefix=$work/prefix

case $mode in
layout)
  install_into "$prefix"
  diff <(expected_files) <(tree_files "$prefix") >"$work/diff" ||
    { cat "$work/diff" >&2; fail "installed tree differs from the layout (< expected, > installed)"; }
  grep -qx 'InprocServer=../libzorixlink.so' "$prefix/lib/zorix/com/$clsid.server" ||
    fail "the registration does not name ../libzorixlink.so relative to itself"
  # Installed binaries must not look for libraries in the build or source tree.
  for f in bin/zorix-sample bin/zorix-device $component; do
    paths=$(readelf -d "$prefix/$f" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')
    [ -z "$paths" ] || fail "$f carries a library search path: $paths"
  done
  grep -qx "ExecStart=$prefix/bin/zorix-device --memory %S/zorix/memory.bin" \
    "$prefix/lib/systemd/user/zorix-device.service" || fail "the unit does not start the installed simulator"
  grep -qx 'StateDirectory=zorix' "$prefix/lib/systemd/user/zorix-device.service" ||
    fail "the unit has no StateDirectory=zorix"
  if command -v systemd-analyze >/dev/null; then
    mkdir -p "$work/run" && chmod 700 "$work/run"
    XDG_RUNTIME_DIR=$work/run systemd-analyze verify --user --man=no \
      "$prefix/lib/systemd/user/zorix-device.service" >"$work/verify" 2>&1 ||
      { cat "$work/verify" >&2; fail "systemd-analyze verify"; }
    ! grep -q . "$work/verify" || { cat "$work/verify" >&2; fail "systemd-analyze verify warned"; }
  fi
  # Into ~/.local the unit goes where systemd looks for a user's own units.
  home=$work/home
  HOME=$home XDG_DATA_HOME= install_into "$home/.local"
  [ -f "$home/.local/share/systemd/user/zorix-device.service" ] ||
    fail "an install into ~/.local has no unit in ~/.local/share/systemd/user"
  [ ! -e "$home/.local/lib/systemd" ] || fail "an install into ~/.local has a unit under lib/"
  for page in "$prefix"/share/man/man1/*.1.gz; do
    warnings=$(zcat "$page" | groff -t -man -ww -z 2>&1)
    [ -z "$warnings" ] || fail "manual page $(basename "$page"): $warnings"
  done
  doc=$prefix/share/doc/zorix
  head -1 "$doc/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright is not in the machine-readable format"
  grep -qx 'License: Expat' "$doc/copyright" || fail "copyright names no Expat licence"
  zcat "$doc/changelog.gz" | head -1 | grep -q "^zorix ($version) " ||
    fail "the changelog's newest entry is not version $version: $(zcat "$doc/changelog.gz" | head -1)"
  # Every relative link and picture of the installed documents names an installed file.
  for md in "$doc"/*.md "$doc"/docs/*.md; do
    for target in $(grep -oE '\]\([^)#: ]+[)#]' "$md" | sed -E 's/^\]\(//; s/[)#]$//'); do
      [ -e "$(dirname "$md")/$target" ] || fail "${md#"$prefix"/}: dead link to $target"
    done
  done
  echo "layout: $(tree_files "$prefix" | wc -l) files as expected"
  ;;
desktop)
  install_into "$prefix"
  apps=$prefix/share/applications
  for entry in "$apps/zorix.desktop" "$apps/zorix-simulated.desktop"; do
    desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
    exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
    [ -x "$prefix/bin/$exec_name" ] || fail "Exec=$exec_name is not an installed program"
    [ -f "$prefix/share/man/man1/$exec_name.1.gz" ] || fail "Exec=$exec_name has no manual page"
    [ "$(sed -n 's/^TryExec=//p' "$entry")" = "$exec_name" ] || fail "TryExec is not Exec's program"
    icon=$(sed -n 's/^Icon=//p' "$entry")
    [ -f "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no scalable icon $icon"
    [ -f "$prefix/share/icons/hicolor/48x48/apps/$icon.png" ] || fail "no 48x48 icon $icon"
  done
  grep -qx 'Name=ZoRixDLL COM sample' "$apps/zorix.desktop" || fail "the entry's Name"
  file -b "$prefix/share/icons/hicolor/48x48/apps/$icon.png" | grep -q 'PNG image data, 48 x 48' ||
    fail "the 48x48 icon is not a 48x48 PNG"

  # The second entry's command, as a menu starts it (the installed programs on PATH, no
  # routes of the user's): the simulator comes up, the window connects to it, and SIGTERM to
  # the simulator ends both and leaves nothing listening.
  read -r -a command <<<"$(sed -n 's/^Exec=//p' "$apps/zorix-simulated.desktop")"
  mkfifo "$work/device.err"
  (cd "$work" && exec env -u ZORIX_ROUTES -u ZORIX_COM_REGISTRY PATH="$prefix/bin:$PATH" \
    HOME="$work" XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=offscreen "${command[@]}") \
    >"$work/entry.out" 2>"$work/device.err" &
  device_pid=$!
  exec 3<"$work/device.err"
  line=
  read -r -t 10 line <&3 || fail "no line from the simulator of the second entry"
  echo "entry: $line"
  [[ $line =~ listening\ on\ 127\.0\.0\.1:([0-9]+) ]] || fail "unexpected first line: $line"
  port=${BASH_REMATCH[1]}
  cat <&3 >"$work/entry.err" &
  # The window is the simulator's child; up once it holds a connection to the simulator.
  window=
  for _ in $(seq 100); do
    window=$(pgrep -P "$device_pid" -x zorix-sample || true)
    [ -n "$window" ] && ss -Htnp state established "dport = :$port" | grep -q "pid=$window," && break
    sleep 0.1
  done
  [ -n "$window" ] || fail "the second entry started no window"
  ss -Htnp state established "dport = :$port" | grep -q "pid=$window," ||
    { cat "$work/entry.err" >&2; fail "the window did not connect to the simulator on port $port"; }
  kill -TERM "$device_pid"
  rc=0
  for _ in $(seq 50); do kill -0 "$device_pid" 2>/dev/null || break; sleep 0.1; done
  ! kill -0 "$device_pid" 2>/dev/null || fail "the simulator still runs 5 s after SIGTERM"
  wait "$device_pid" || rc=$?
  device_pid=
  [ "$rc" -eq 143 ] || { cat "$work/entry.err" >&2; fail "the entry's command ended with $rc, not the window's 143"; }
  ! kill -0 "$window" 2>/dev/null || { kill -KILL "$window"; fail "the window outlived the simulator"; }
  [ -z "$(ss -Htln "sport = :$port")" ] || fail "port $port still listens"
  echo "desktop: both entries valid; the second opened the window on its simulator, port $port"
  ;;
component)
  [ -x "$probe" ] || fail "no probe program"
  install_into "$prefix"
  # Through the registration named by the environment, from outside the tree.
  ZORIX_COM_REGISTRY=$prefix/lib/zorix/com "$probe" "$prefix/$component" ||
    fail "component from the installed registration via ZORIX_COM_REGISTRY"
  # With no environment, from a program inside the tree, after moving the tree elsewhere:
  # the registration is found beside the program and names the library relative to itself.
  moved=$work/moved/elsewhere
  mkdir -p "$(dirname "$moved")" && mv "$prefix" "$moved"
  cp "$probe" "$moved/bin/install_probe"
  (unset ZORIX_COM_REGISTRY && "$moved/bin/install_probe" "$moved/$component") ||
    fail "component by default from the moved tree"
  # The registration really is what finds it: without it, creation fails.
  rm "$moved/lib/zorix/com/$clsid.server"
  if (unset ZORIX_COM_REGISTRY && "$moved/bin/install_probe" "$moved/$component" 2>/dev/null); then
    fail "the component was created without its registration"
  fi
  echo "component: created by class identifier from the installed tree, also after moving it"
  ;;
simulator)
  [ -x "$probe" ] || fail "no probe program"
  install_into "$prefix"
  # A memory image with the INT slot (offset 2, register 1) holding 0x1234, little-endian.
  head -c 131072 /dev/zero >"$work/memory.bin"
  printf '\x34\x12' | dd of="$work/memory.bin" bs=1 seek=2 conv=notrunc status=none
  start_device "$prefix" --memory "$work/memory.bin"
  value=$(read_register "$port" 1)
  [ "$value" = 4660 ] || fail "register 1 reads $value, expected 4660 (0x1234)"
  # The installed program's path: installed component, default registration, to the
  # installed simulator; the routes file only carries the ephemeral port.
  cp "$probe" "$prefix/bin/install_probe"
  echo "0.0.0.0.0.0 801 127.0.0.1:$port unit=1 timeout=2000" >"$work/routes"
  (unset ZORIX_COM_REGISTRY && ZORIX_ROUTES=$work/routes \
    "$prefix/bin/install_probe" "$prefix/$component" --exchange) ||
    fail "exchange through the installed component with the installed simulator"
  low=$(read_register "$port" 2) high=$(read_register "$port" 3)
  [ "$low" = $((0x3344)) ] && [ "$high" = $((0x1122)) ] ||
    fail "registers 2, 3 read $low, $high after the DINT write"
  # The same through the installed local registration: the component runs in the installed
  # surrogate, not in the probe, and the server ends with the probe's last reference.
  (ZORIX_COM_REGISTRY=$prefix/lib/zorix/com-local ZORIX_ROUTES=$work/routes \
    "$prefix/bin/install_probe" none --exchange) ||
    fail "exchange through the installed component hosted by the installed surrogate"
  for cmdline in /proc/[0-9]*/cmdline; do
    if tr '\0' ' ' <"$cmdline" 2>/dev/null | grep -q "^$prefix/lib/zorix/zorix-surrogate "; then
      fail "the local server outlived the probe"
    fi
  done
  stop_device
  echo "simulator: installed zorix-device answered reads on port $port and stopped on SIGTERM"
  ;;
library)
  # The link as another program uses it: the installed example built with find_package and
  # with pkg-config, run from a directory of its own with no variable but the routes.
  install_into "$prefix"
  example=$prefix/share/doc/zorix/examples/link
  { cmake -S "$example" -B "$work/by-cmake" -DCMAKE_PREFIX_PATH="$prefix" &&
    cmake --build "$work/by-cmake"; } >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "the example does not build with find_package(zorix)"; }
  by_cmake=$work/by-cmake/read_write
  flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs zorix) ||
    fail "pkg-config knows no zorix"
  # shellcheck disable=SC2086  # the flags are words
  "${CXX:-c++}" -std=c++20 ${CXXFLAGS:-} -o "$work/by-pkg-config" "$example/read_write.cpp" \
    $flags -Wl,-rpath,"$prefix/lib" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "the example does not build with pkg-config"; }
  by_pc=$work/by-pkg-config
  for program in "$by_cmake" "$by_pc"; do
    ldd "$program" >"$work/ldd"
    grep -qF "libzorix.so.1 => $prefix/lib/libzorix.so.1" "$work/ldd" ||
      { cat "$work/ldd" >&2; fail "$program does not load the installed libzorix.so"; }
    ! grep -i -e qt -e modbus "$work/ldd" || fail "$program needs Qt or libmodbus"
  done

  start_device "$prefix"
  echo "0.0.0.0.0.0 801 127.0.0.1:$port unit=1 timeout=2000" >"$work/routes"
  mkdir "$work/elsewhere"
  # Runs a program in $work/elsewhere with a bare environment: its output in $work/out and
  # $work/err, its exit status in $rc.
  run_bare() {
    rc=0
    (cd "$work/elsewhere" && env -i PATH=/usr/bin:/bin HOME="$work/elsewhere" \
      ZORIX_ROUTES="$work/routes" "$@") >"$work/out" 2>"$work/err" || rc=$?
  }
  expect_value() {
    [ "$rc" -eq 0 ] && [ "$(cat "$work/out")" = "DINT=$1" ] ||
      { cat "$work/err" >&2; fail "$2: exit $rc, printed '$(cat "$work/out")', expected DINT=$1"; }
  }
  run_bare "$by_cmake" 287454020
  expect_value 287454020 "write through the CMake build"
  low=$(read_register "$port" 2) high=$(read_register "$port" 3)
  [ "$low" = $((0x3344)) ] && [ "$high" = $((0x1122)) ] ||
    fail "registers 2, 3 read $low, $high after writing 0x11223344"
  run_bare "$by_pc"
  expect_value 287454020 "read through the pkg-config build"
  # The link traces any program's frames, given only the variable: the read of registers 2, 3,
  # gathered with the values beside them (registers 0..9).
  run_bare env ZORIX_TRACE="$work/trace" "$by_pc"
  expect_value 287454020 "read with a trace"
  grep -q "Z > 127.0.0.1:$port 00 01 00 00 00 06 01 03 00 00 00 0a | transaction 1, unit 1," "$work/trace" &&
    grep -qE "Z < 127.0.0.1:$port 00 01 00 00 00 17 01 03 14 (.. ){4}33 44 11 22 " "$work/trace" ||
    { cat "$work/trace" >&2; fail "the program's read is not in its trace"; }

  # Moved whole, the tree still works: the registration is found beside the library.
  moved=$work/moved/elsewhere
  mkdir -p "$(dirname "$moved")" && mv "$prefix" "$moved"
  run_bare env LD_LIBRARY_PATH="$moved/lib" "$by_pc" -100000
  expect_value -100000 "write from the moved tree"
  # Without the registration, creation fails and says where it looked.
  registration=$moved/lib/zorix/com/$clsid.server
  mv "$registration" "$work/registration"
  run_bare env LD_LIBRARY_PATH="$moved/lib" "$by_pc"
  [ "$rc" -eq 1 ] && [ ! -s "$work/out" ] && grep -qF "$registration: class not registered" "$work/err" &&
    grep -q '^read_write: CoZoClient.Create: class not registered' "$work/err" ||
    { cat "$work/err" >&2; fail "without its registration: exit $rc, printed '$(cat "$work/out")'"; }
  mv "$work/registration" "$registration"
  # A device that is gone: the failed call and its status, no value.
  stop_device
  run_bare env LD_LIBRARY_PATH="$moved/lib" "$by_pc"
  [ "$rc" -eq 1 ] && [ ! -s "$work/out" ] && grep -qx 'read_write: Connect failed with status -7' "$work/err" ||
    { cat "$work/err" >&2; fail "without a device: exit $rc, printed '$(cat "$work/out")'"; }
  echo "library: the example built with CMake and pkg-config exchanged a value from elsewhere"
  ;;
package)
  install_into "$prefix"
  deb=$(make_deb)
  # dpkg-deb lists "./usr/bin/zorix-sample"; directories end in "/" (links show " -> target").
  dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sed 's|^\./usr/||' | sort >"$work/deb.list"
  dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | grep -v '^\./usr/' >"$work/outside" || true
  [ ! -s "$work/outside" ] || { cat "$work/outside" >&2; fail "package files outside /usr"; }
  diff <(tree_files "$prefix") "$work/deb.list" >"$work/diff" ||
    { cat "$work/diff" >&2; fail "package file list differs from the install (< install, > package)"; }
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = zorix ] || fail "Package: $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
  [[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@([a-z0-9.-]+\.[a-z]+)\>$ ]] &&
    [[ ${BASH_REMATCH[1]} != localhost* ]] || fail "Maintainer: $(field Maintainer)"
  depends=$(field Depends)
  named=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
  for lib in libqt6widgets6 libqt6gui6 libqt6core6 qt6-wayland libmodbus5 libc6 libstdc++6; do
    grep -qxF "$lib" <<<"$named" || fail "Depends lacks $lib: $depends"
  done
  # One entry a package: a second one, with another version, would be a contradiction to sort
  # out by hand.
  twice=$(sort <<<"$named" | uniq -d)
  [ -z "$twice" ] || fail "Depends names $twice more than once: $depends"
  # Nothing to run at install or removal: the component is loaded by path, and the linker's
  # cache for libzorix.so is renewed by a trigger. Its shlibs entry names this package.
  dpkg-deb -e "$deb" "$work/control"
  scripts=$(cd "$work/control" && ls | grep -v -x -e control -e md5sums -e shlibs -e triggers || true)
  [ -z "$scripts" ] || fail "maintainer scripts in the package: $scripts"
  grep -qx 'activate-noawait ldconfig' "$work/control/triggers" || fail "no ldconfig trigger"
  soname=$(readelf -d "$prefix/lib/libzorix.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = libzorix.so.1 ] || fail "libzorix.so has the SONAME '$soname'"
  grep -qx "libzorix 1 zorix (>= $version)" "$work/control/shlibs" ||
    fail "shlibs: $(cat "$work/control/shlibs")"
  # The unit in the package starts the program where the package puts it.
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/user/zorix-device.service |
    grep -qx 'ExecStart=/usr/bin/zorix-device --memory %S/zorix/memory.bin' ||
    fail "the packaged unit does not start /usr/bin/zorix-device"
  echo "package: $(basename "$deb") holds the $(wc -l <"$work/deb.list") installed files; Depends: $depends"
  ;;
lintian)
  # Debian's package checker, pedantic: any error or warning fails; the rest is shown.
  install_into "$prefix"
  deb=$(make_deb)
  lintian --pedantic --display-info --fail-on error,warning "$deb" >"$work/lintian" 2>&1 || {
    grep -v -x 'running with root privileges is not recommended!' "$work/lintian" >&2
    fail "lintian reports errors or warnings on $(basename "$deb")"
  }
  grep -v -x 'running with root privileges is not recommended!' "$work/lintian" || true
  echo "lintian: no error and no warning on $(basename "$deb")"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
