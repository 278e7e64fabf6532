#!/usr/bin/env bash
# Builds and runs the shell until it is closed (its tray's Quit, or Ctrl+C here, which ends it
# cleanly: it stops the processes it started before it exits).
#
# Without a display it starts a virtual X server (Xvfb) and a session bus of its own, says so, and
# stops them when the shell has ended. They run in sessions of their own, so Ctrl+C reaches the
# shell alone and the shell still has its display while it shuts down.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The shell alone (with the resources beside it); the test command builds the rest.
"$root/scripts/build.sh" brix-bot
exe="${BRIX_BUILD_DIR:-$root/build}/src/brix-bot"
# The shell names the file it will log to: it follows the studio folder in use at this start.
log_file=$("$exe" --print-log-path 2>/dev/null) || log_file="tauri.log in the studio folder"

helpers=()
scratch=$(mktemp -d)
cleanup() {
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# Starts a helper that writes one line (a display number, a bus address) to descriptor 3, and
# sets `line` to it once it is there (not in a subshell, so the helper's pid stays in `helpers`).
start_helper() {
  local out="$scratch/$1"
  shift
  setsid "$@" 3>"$out" >/dev/null 2>&1 &
  helpers+=("$!")
  for _ in $(seq 300); do
    if [[ "$(tail -c1 "$out")" == "" && -s "$out" ]]; then
      line=$(head -n1 "$out")
      return 0
    fi
    kill -0 "${helpers[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "run: $1 did not start" >&2
  return 1
}

line=""
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  start_helper display Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset
  export DISPLAY=":$line"
  # A virtual display has no GPU: WebKit is told so rather than finding out slowly.
  export WEBKIT_DISABLE_COMPOSITING_MODE=1
  echo "No display found: BRIX Bot runs on a virtual X server (Xvfb, display $DISPLAY), so its window is not visible here."
fi
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  start_helper bus dbus-daemon --session --nofork --print-address=3
  export DBUS_SESSION_BUS_ADDRESS="$line"
fi

echo "Starting BRIX Bot; its log is written to $log_file. Press Ctrl+C to stop it."
"$exe" "$@" &
shell_pid=$!
# Ctrl+C reaches the shell itself (it is in this terminal's process group); this script only waits
# for it to finish, keeping the display up meanwhile. A TERM or HUP sent to this script is passed on.
# A restart from the shell's settings starts it afresh in the same process, so the wait goes on
# through it and Ctrl+C still reaches it.
trap ':' INT
trap 'kill -TERM "$shell_pid" 2>/dev/null || true' TERM HUP
code=0
while :; do
  wait "$shell_pid" && code=0 || code=$?
  kill -0 "$shell_pid" 2>/dev/null || break
done
echo "BRIX Bot ended (exit code $code)."
exit "$code"
