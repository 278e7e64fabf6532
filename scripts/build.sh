#!/usr/bin/env bash
# Installs what is missing, builds the front end (when present) and the C++ tree into build/.
# With arguments, builds only those CMake targets (the run command builds the shell alone);
# without, everything (tests and benchmarks included). Quiet unless something goes wrong: a step
# that fails shows its own output.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"

# Runs a command with its output kept aside, and shows that output only when the command fails.
quietly() {
  local output status=0
  output=$(mktemp)
  "$@" >"$output" 2>&1 || status=$?
  if ((status != 0)); then cat "$output" >&2; fi
  rm -f "$output"
  return "$status"
}

if [[ -f "$root/frontend/package.json" ]]; then
  (cd "$root/frontend" && quietly npm run --silent build)
fi
build_dir=${BRIX_BUILD_DIR:-$root/build}
if [[ ! -f "$build_dir/build.ninja" ]]; then
  quietly cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
targets=()
for target in "$@"; do targets+=(--target "$target"); done
# Ninja's progress lines go; what the compiler says (and any error) stays, and a failed build
# fails this script (the filter itself never does).
cmake --build "$build_dir" "${targets[@]}" -- -j"$(nproc)" 2>&1 | { grep -vE '^(\[[0-9]+/[0-9]+\] |-- )' || true; }
