#!/usr/bin/env bash
# Installs what is missing, builds the front end (when present) and the C++ tree into build/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
if [[ -f "$root/frontend/package.json" ]]; then
  (cd "$root/frontend" && npm run --silent build >/dev/null)
fi
build_dir=${BRIX_BUILD_DIR:-$root/build}
if [[ ! -f "$build_dir/build.ninja" ]]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build_dir" -- -j"$(nproc)" | grep -vE '^\[[0-9]+/[0-9]+\] ' || true
test "${PIPESTATUS[0]}" -eq 0
