#!/usr/bin/env bash
# Installs what is missing, builds the front end (when present) and the C++ tree into build/.
# With arguments, builds only those CMake targets (the run command builds the shell alone);
# without, everything (tests and benchmarks included). Quiet unless something goes wrong: a step
# that fails shows its own output. A first build says what it does and how long it may take, and
# on a terminal shows its progress on one line.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BRIX_BUILD_DIR:-$root/build}
jobs=$(nproc)
on_terminal=0
[[ -t 1 ]] && on_terminal=1

first_build=0
if [[ ! -f "$build_dir/build.ninja" ]]; then
  first_build=1
  # Compiling takes about half an hour of one core for the shell alone and twice that with the
  # tests and benchmarks; a busy or slower machine takes up to twice as long.
  core_minutes=30
  (($# == 0)) && core_minutes=60
  low=$(((core_minutes + jobs - 1) / jobs))
  echo "First build: installing what is missing, then building the front end and the C++ code into $build_dir."
  echo "With $jobs cores this takes about $low to $((low * 2)) minutes; later runs rebuild only what changed."
fi
start=$SECONDS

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

# A line of progress that the next one replaces, on a terminal only.
progress() { if ((on_terminal)); then printf '\r\033[K%s' "$1"; fi; }
progress_done() { if ((on_terminal)); then printf '\r\033[K'; fi; }

# The front end is built again only when its sources, its settings or its lock file changed since
# the last build, or when the bundle is not the one that build made (the type check and the bundler
# take several seconds, and a new bundle relinks the shell).
frontend="$root/frontend"
fingerprint() {
  (cd "$1" && find . "${@:2}" -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum | sha256sum | cut -d' ' -f1)
}
frontend_state() {
  echo "sources $(fingerprint "$frontend" \( -path ./node_modules -o -path ./dist -o -path ./test-results \) -prune -o)"
  echo "bundle $([[ -d "$frontend/dist" ]] && fingerprint "$frontend/dist")"
}
if [[ -f "$frontend/package.json" ]]; then
  stamp="$frontend/node_modules/.brix-frontend-build"
  if [[ ! -f "$frontend/dist/index.html" || ! -f "$stamp" || "$(frontend_state)" != "$(cat "$stamp")" ]]; then
    progress "Building the front end (type check and bundle)…"
    (cd "$frontend" && quietly npm run --silent build) || { progress_done; exit 1; }
    progress_done
    mkdir -p "$(dirname "$stamp")"
    frontend_state >"$stamp"
  fi
fi

if [[ ! -f "$build_dir/build.ninja" ]]; then
  progress "Configuring the C++ build…"
  quietly cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release || { progress_done; exit 1; }
  progress_done
fi
targets=()
for target in "$@"; do targets+=(--target "$target"); done

# Ninja's progress lines become one line that rewrites itself on a terminal, and go elsewhere;
# what the compiler says (and any error) stays, and a failed build fails this script (the filter
# itself never does).
show_build_output() {
  local line shown=0
  while IFS= read -r line; do
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\  ]]; then
      if ((on_terminal)); then
        progress "Building: step ${BASH_REMATCH[1]} of ${BASH_REMATCH[2]}"
        shown=1
      fi
    elif [[ $line == "-- "* || $line == "ninja: no work to do." ]]; then
      :
    else
      if ((shown)); then progress_done; shown=0; fi
      printf '%s\n' "$line"
    fi
  done
  if ((shown)); then progress_done; fi
  return 0
}
cmake --build "$build_dir" "${targets[@]}" -- -j"$jobs" 2>&1 | show_build_output

if ((first_build)); then
  took=$((SECONDS - start))
  if ((took < 120)); then echo "First build done in $took s."; else echo "First build done in $(((took + 30) / 60)) minutes."; fi
fi
