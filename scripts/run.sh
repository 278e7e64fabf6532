#!/usr/bin/env bash
# Builds and runs the shell. Without a display it runs under a virtual X server and says so.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/build.sh"
exe="${BRIX_BUILD_DIR:-$root/build}/src/brix-bot"
log_file="${HOME}/.vozev-ai/studio/tauri.log"
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display found: running BRIX Bot under a virtual X server (Xvfb)."
  echo "Its log is written to $log_file"
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$exe" "$@"
fi
echo "Running BRIX Bot; its log is written to $log_file"
exec "$exe" "$@"
