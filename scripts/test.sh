#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites through ctest (the GUI ones under a
# virtual X server) and the front end's own tests; then, when no arguments choose some of the
# tests, builds the fuzz targets with clang and the sanitizers and runs each for a few seconds
# (scripts/fuzz.sh), so that the fuzzing build cannot break unnoticed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
start=$SECONDS
"$root/scripts/build.sh"
build_dir=${BRIX_BUILD_DIR:-$root/build}
if [[ -f "$root/frontend/package.json" ]]; then
  (cd "$root/frontend" && npm run --silent test)
fi
cd "$build_dir"
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
  ctest --output-on-failure --timeout 600 -j"$(nproc)" "$@"
if (($# == 0)); then
  "$root/scripts/fuzz.sh"
fi
echo "All tests done in $((SECONDS - start)) s."
