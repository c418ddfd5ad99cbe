#!/usr/bin/env bash
# What `make run` does before it opens the window, with the window replaced by a stand-in that
# prints the route it was given and ends:
#   run_script_test.sh SOURCE_DIR BUILD_DIR
# Each listener it starts is on a loopback port the system picks, and is stopped on exit.
set -euo pipefail

source_dir=$1 build=$2
run=$source_dir/scripts/run
work=$(mktemp -d "${TMPDIR:-/tmp}/zorix-run-test.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A build tree whose program prints its routes file and whose simulator is the real one.
mkdir -p "$work/build/bin"
ln -s "$build/bin/zorix-device" "$work/build/bin/zorix-device"
cat >"$work/build/bin/Project1" <<'STANDIN'
#!/usr/bin/env bash
route=$(cat "$ZORIX_ROUTES")
echo "window route: $route"
# The device the route names must be up while the window is.
[[ $route =~ 127\.0\.0\.1:([0-9]+) ]] && (exec 3<>"/dev/tcp/127.0.0.1/${BASH_REMATCH[1]}") &&
  echo "window: device reachable"
exit 3
STANDIN
chmod +x "$work/build/bin/Project1"

# A port nobody listens on now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

run_it() { QT_QPA_PLATFORM=offscreen "$run" "$work/build" "$@" >"$work/out" 2>&1; }

# Its own simulator on the port chosen, or on a free one, with the window routed there; the
# simulator is gone after the window, and the window's status is run's.
port=$(free_port)
for asked in "$port" ""; do
  if run_it $asked; then status=0; else status=$?; fi
  [ "$status" = 3 ] || { cat "$work/out" >&2; fail "PORT=$asked: status $status, not the window's 3"; }
  grep -q "window: device reachable" "$work/out" || { cat "$work/out" >&2; fail "PORT=$asked: no simulator while the window ran"; }
  route=$(sed -n 's/^window route: //p' "$work/out")
  [[ $route =~ ^0\.0\.0\.0\.0\.0\ 801\ 127\.0\.0\.1:([0-9]+)\ unit=1$ ]] ||
    { cat "$work/out" >&2; fail "PORT=$asked: not routed to the simulator"; }
  [ -z "$asked" ] || [ "${BASH_REMATCH[1]}" = "$port" ] || fail "routed to ${BASH_REMATCH[1]}, not $port"
  if (exec 3<>"/dev/tcp/127.0.0.1/${BASH_REMATCH[1]}") 2>/dev/null; then fail "the simulator still listens after the window"; fi
done

# A port that is taken is refused, and the window is not opened.
port=$(free_port)
"$build/bin/zorix-device" --listen "127.0.0.1:$port" >/dev/null &
pids+=($!)
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
if run_it "$port"; then cat "$work/out" >&2; fail "run on a port taken"; fi
grep -q "cannot listen on 127.0.0.1:$port" "$work/out" || { cat "$work/out" >&2; fail "no clear refusal of a taken port"; }
! grep -q "window route" "$work/out" || fail "the window was opened without its simulator"
kill -0 "${pids[-1]}" || fail "run stopped a simulator it did not start"

# No display: said so, with the way to run headless, before anything is started.
if env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$run" "$work/build" "$(free_port)" >"$work/out" 2>&1; then
  fail "ran without a display"
fi
grep -q "the window needs a display" "$work/out" && grep -q "xvfb-run -a make run" "$work/out" ||
  { cat "$work/out" >&2; fail "no display: unclear message"; }

# A port that is none.
for bad in 65536 abc -1; do
  if run_it "$bad"; then fail "PORT=$bad accepted"; fi
  grep -q "PORT must be a TCP port" "$work/out" || { cat "$work/out" >&2; fail "PORT=$bad: unclear message"; }
done
echo "run: own simulator routed and stopped, the window's status kept, a taken port refused, no display explained"
