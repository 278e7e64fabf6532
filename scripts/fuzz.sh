#!/usr/bin/env bash
# Builds the fuzz targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer in a build
# folder of their own (build-fuzz: only the fuzz targets and the libraries they link, without debug
# information) and runs each over its corpus, fuzz/corpus/<name>, for a few seconds.
#
#   scripts/fuzz.sh [--seconds N] [--jobs N] [--optimise N] [--stats] [name...]
#
#   --seconds N  how long each target runs (default 5, as the test command runs them)
#   --jobs N     how many targets run at once (default: one per processor)
#   --optimise N the -O level of the build (default 0, the quickest to build; 1 for long runs,
#                built in build-fuzz-O1)
#   --stats      a line per target at the end: runs, coverage and the inputs it kept
#   name...      only these targets (default: every one)
#
# Quiet when the build and every run pass. A failure shows the compiler's or the fuzzer's own
# output and fails the script. The input that failed is kept in build-fuzz/findings/<name>/; once
# the fault is mended it belongs in fuzz/corpus/<name>/, where every build replays it. Inputs the
# fuzzer finds on its way go to build-fuzz/found/<name>/, never into the checked-in corpus.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

seconds=5
jobs=$(nproc)
stats=0
optimise=0
chosen=()
while (($#)); do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --optimise) optimise=$2; shift 2 ;;
    --stats) stats=1; shift ;;
    -*) echo "fuzz.sh: unknown option $1 (see the top of scripts/fuzz.sh)" >&2; exit 2 ;;
    *) chosen+=("$1"); shift ;;
  esac
done

[[ $optimise =~ ^[0-3]$ ]] || { echo "fuzz.sh: --optimise takes 0, 1, 2 or 3" >&2; exit 2; }
# An optimised build has a folder of its own, so that switching never rebuilds the other.
default_dir=$root/build-fuzz
((optimise == 0)) || default_dir=$root/build-fuzz-O$optimise
build_dir=${BRIX_FUZZ_BUILD_DIR:-$default_dir}
logs=$build_dir/logs
mkdir -p "$logs"

# Runs one build step with its output in logs/<step>.log; a failed step shows that output, without
# Ninja's progress lines, and stops the script.
build_step() {
  local step=$1 status=0
  shift
  "$@" >"$logs/$step.log" 2>&1 || status=$?
  if ((status != 0)); then
    echo "fuzz.sh: the fuzzing build (clang-14, ASan and UBSan in $build_dir) failed at its $step step:" >&2
    grep -vE '^(\[[0-9]+/[0-9]+\] |-- )' "$logs/$step.log" >&2 || true
    exit "$status"
  fi
}

if [[ ! -f "$build_dir/build.ninja" ]] ||
   ! grep -qx "BRIX_FUZZ_OPTIMISATION:STRING=$optimise" "$build_dir/CMakeCache.txt"; then
  build_step configure env CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DBRIX_FUZZ=ON -DBRIX_FUZZ_OPTIMISATION="$optimise" \
    -DBRIX_BUILD_TESTS=OFF -DBRIX_BUILD_BENCH=OFF -DBRIX_BUILD_GTK=OFF
fi
build_step build cmake --build "$build_dir" --target fuzz_targets -- -j"$(nproc)"

# The sanitizers name functions in their reports through clang's symbolizer, which Debian installs
# under a versioned name.
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} && -x /usr/lib/llvm-14/bin/llvm-symbolizer ]]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

declare -A executable=()
names=()
while IFS=$'\t' read -r name path; do
  executable[$name]=$path
  names+=("$name")
done <"$build_dir/fuzz_targets.tsv"
if ((${#chosen[@]})); then
  for name in "${chosen[@]}"; do
    [[ -n ${executable[$name]:-} ]] || { echo "fuzz.sh: there is no fuzz target '$name'" >&2; exit 2; }
  done
  names=("${chosen[@]}")
fi

# One target's run. An input that takes longer than 30 s counts as a hang.
run_target() {
  local name=$1
  mkdir -p "$build_dir/found/$name" "$build_dir/findings/$name"
  "${executable[$name]}" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$build_dir/findings/$name/" \
    "$build_dir/found/$name" "$root/fuzz/corpus/$name" >"$logs/run-$name.log" 2>&1
}

declare -A running=()
failed=()
finish_one() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  local name=${running[$pid]}
  unset "running[$pid]"
  if ((status != 0)); then
    failed+=("$name")
    echo "fuzz.sh: the fuzz target '$name' failed (exit status $status); its output:" >&2
    tail -n 80 "$logs/run-$name.log" >&2
    echo "fuzz.sh: the failing input is in $build_dir/findings/$name/" >&2
  fi
}
for name in "${names[@]}"; do
  while ((${#running[@]} >= jobs)); do finish_one; done
  run_target "$name" &
  running[$!]=$name
done
while ((${#running[@]})); do finish_one; done

if ((stats)); then
  for name in "${names[@]}"; do
    log=$logs/run-$name.log
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
    cov=$(sed -E -n 's/.* cov: ([0-9]+) .*/\1/p' <<<"$done_line")
    features=$(sed -E -n 's/.* ft: ([0-9]+) .*/\1/p' <<<"$done_line")
    corpus=$(sed -E -n 's/.* corp: ([0-9]+)\/.*/\1/p' <<<"$done_line")
    echo "$name: ${runs:-?} runs, coverage ${cov:-?} edges, ${features:-?} features, ${corpus:-?} inputs kept"
  done
fi
if ((${#failed[@]})); then
  echo "fuzz.sh: ${#failed[@]} fuzz target(s) failed: ${failed[*]}" >&2
  exit 1
fi
