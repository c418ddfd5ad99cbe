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
STANDIN
chmod +x "$work/build/bin/Project1"

# A port nobody listens on now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Starts a listener (python3 -c CODE PORT); waits until it accepts.
listen() {
  python3 -c "$1" "$2" &
  pids+=($!)
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null && return; sleep 0.1; done
  fail "listener on $2 did not come up"
}

run_it() { QT_QPA_PLATFORM=offscreen "$run" "$work/build" "$@" >"$work/out" 2>&1; }

# Starting its own simulator on the port chosen, and routing the window there; the simulator
# is gone after the window.
port=$(free_port)
run_it "$port" || { cat "$work/out" >&2; fail "run on a free port"; }
grep -qx "window route: 0.0.0.0.0.0 801 127.0.0.1:$port unit=1 timeout=1000" "$work/out" ||
  { cat "$work/out" >&2; fail "the window was not routed to port $port"; }
grep -qx "window: device reachable" "$work/out" || { cat "$work/out" >&2; fail "no simulator while the window ran"; }
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then fail "the simulator still listens after the window"; fi

# A Modbus device already there is used, and left running.
port=$(free_port)
"$build/bin/zorix-device" --listen "127.0.0.1:$port" >/dev/null &
pids+=($!)
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
run_it "$port" || { cat "$work/out" >&2; fail "run beside a simulator"; }
grep -q "using the Modbus device already listening on 127.0.0.1:$port" "$work/out" ||
  { cat "$work/out" >&2; fail "the running simulator was not used"; }
kill -0 "${pids[-1]}" || fail "run stopped a simulator it did not start"

# Listeners that do not answer as a Modbus device are refused, and the window is not opened:
# one that never answers, one that answers something else.
silent='import socket,sys,time
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)
s.bind(("127.0.0.1",int(sys.argv[1]))); s.listen(8); held=[]
while True: held.append(s.accept()[0])'
chatty='import socket,sys
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)
s.bind(("127.0.0.1",int(sys.argv[1]))); s.listen(8)
while True:
    c=s.accept()[0]; c.sendall(b"SSH-2.0-OpenSSH_9.2\r\n"); c.close()'
for kind in silent chatty; do
  port=$(free_port)
  listen "${!kind}" "$port"
  if run_it "$port"; then cat "$work/out" >&2; fail "$kind listener used"; fi
  grep -q "127.0.0.1:$port is taken by a program that does not answer as a Modbus device" "$work/out" ||
    { cat "$work/out" >&2; fail "no clear refusal of the $kind listener"; }
  ! grep -q "window route" "$work/out" || fail "the window was opened against the $kind listener"
done

# No display: said so, with the way to run headless, before anything is started.
if env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$run" "$work/build" "$(free_port)" >"$work/out" 2>&1; then
  fail "ran without a display"
fi
grep -q "the window needs a display" "$work/out" && grep -q "xvfb-run -a make run" "$work/out" ||
  { cat "$work/out" >&2; fail "no display: unclear message"; }

# A port that is none.
for bad in 0 65536 abc; do
  if run_it "$bad"; then fail "PORT=$bad accepted"; fi
  grep -q "PORT must be a TCP port" "$work/out" || { cat "$work/out" >&2; fail "PORT=$bad: unclear message"; }
done
echo "run: own simulator routed and stopped, a running one used, non-Modbus listeners refused, no display explained"
