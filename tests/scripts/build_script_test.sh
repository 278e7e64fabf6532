#!/usr/bin/env bash
# The build command on a small project of the repository's shape (a front end built by npm and a
# CMake tree): the first build says what it does, progress is one line on a terminal and absent
# elsewhere, later builds are quiet, and the front end is built again only when one of its files
# changed or its bundle is not the one its last build made.
set -euo pipefail
build_script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

mkdir -p "$work/scripts" "$work/frontend/src" "$work/frontend/node_modules"
cp "$build_script" "$work/scripts/build.sh"
# The packages are not this test's business.
printf '#!/bin/sh\nexit 0\n' >"$work/scripts/setup.sh"
chmod +x "$work/scripts/build.sh" "$work/scripts/setup.sh"
cat >"$work/frontend/package.json" <<'JSON'
{ "private": true, "scripts": { "build": "node build.mjs" } }
JSON
cat >"$work/frontend/build.mjs" <<'JS'
import { appendFileSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
mkdirSync("dist", { recursive: true });
writeFileSync("dist/index.html", readFileSync("src/app.txt"));
appendFileSync("../front-end-builds", "built\n");
JS
echo "first screen" >"$work/frontend/src/app.txt"
cat >"$work/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(small C)
foreach(n RANGE 1 6)
  file(WRITE ${CMAKE_BINARY_DIR}/part${n}.c "int part${n}(void) { return ${n}; }\n")
  list(APPEND parts ${CMAKE_BINARY_DIR}/part${n}.c)
endforeach()
add_executable(small main.c ${parts})
CMAKE
echo 'int main(void) { return 0; }' >"$work/main.c"

export BRIX_BUILD_DIR="$work/build"
builds() { wc -l <"$work/front-end-builds" 2>/dev/null || echo 0; }
run() { "$work/scripts/build.sh" "$@" >"$work/out" 2>&1; }

# The first build, its output not a terminal.
run small || fail "the first build failed: $(cat "$work/out")"
grep -q '^First build: ' "$work/out" || fail "the first build does not say what it does: $(cat "$work/out")"
grep -q 'this takes about [0-9]* to [0-9]* minutes' "$work/out" || fail "the first build does not say how long: $(cat "$work/out")"
grep -q '^First build done in ' "$work/out" || fail "the first build does not say it is done"
if grep -qE '^\[[0-9]+/[0-9]+\]|no work to do|'$'\r' "$work/out"; then fail "progress lines where no terminal reads them: $(cat "$work/out")"; fi
[[ $(builds) == 1 ]] || fail "the front end was built $(builds) times by the first build"
[[ -x "$work/build/small" ]] || fail "the target was not built"

# Nothing changed: nothing is built, nothing is said.
run small || fail "the second build failed"
[[ ! -s "$work/out" ]] || fail "a build with nothing to do said: $(cat "$work/out")"
[[ $(builds) == 1 ]] || fail "the front end was built again although nothing changed"

# A changed source, then a bundle that is not the one the last build made.
echo "second screen" >"$work/frontend/src/app.txt"
run small || fail "the build after a change failed"
[[ $(builds) == 2 ]] || fail "a changed front-end file did not rebuild the front end"
[[ $(cat "$work/frontend/dist/index.html") == "second screen" ]] || fail "the bundle is not the new one"
echo "edited by hand" >"$work/frontend/dist/index.html"
run small || fail "the build after a bundle edit failed"
[[ $(builds) == 3 ]] || fail "a bundle that its build did not make was kept"

# On a terminal the progress is one line that rewrites itself and is cleared at the end.
rm -rf "$work/build"
script -qefc "'$work/scripts/build.sh' small" /dev/null >"$work/out" 2>&1 || fail "the build on a terminal failed: $(cat "$work/out")"
grep -q 'Building: step [0-9]* of [0-9]*' "$work/out" || fail "no progress on the terminal: $(cat -v "$work/out")"
if grep -qE '^\[[0-9]+/[0-9]+\] ' "$work/out"; then fail "ninja's own progress lines reached the terminal"; fi
[[ $(grep -c '^First build: ' "$work/out") == 1 ]] || fail "the first build's note is not said once: $(cat -v "$work/out")"

# A compile error fails the build and is shown.
echo 'int main(void) { return missing_symbol; }' >"$work/main.c"
if run small; then fail "a failing build succeeded"; fi
grep -q 'missing_symbol' "$work/out" || fail "the compiler's error is not shown: $(cat "$work/out")"

if ((failures)); then exit 1; fi
echo "build script: all checks passed"
