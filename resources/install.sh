#!/usr/bin/env bash
# The installer of the managed studio on Linux. The shell runs it as
#   bash --noprofile --norc install.sh --tauri
# in <profile>/.vozev-ai, with standard input on /dev/null, and reads its output as the installer
# output protocol: "[TAURI:STEP] ", "[TAURI:PROGRESS] ", "[TAURI:DIAG] ", "[TAURI:DL] ",
# "[TAURI:DL_DONE] ", "[TAURI:NEED_SUDO] ", the error markers and plain lines.
#
# It makes a real Python environment in the studio home and puts the studio package that lies
# beside this script (studio/vozev) into it, with no network. It writes nothing outside the studio
# home, and running it again over an install brings that install up to date.
#
# Inputs (environment):
#   VOZEV_STUDIO_HOME        the studio home; else $HOME/.vozev-ai/studio
#   VOZEV_NO_TORCH           "1" for a chat-only install (recorded in the install manifest)
#   VOZEV_SKIP_LONG_PATHS    "1" when the user declined the long-paths switch
#   VOZEV_TORCH_UPGRADE      "1" when a repair asks for a fresh runtime
#   RORER_EDAZURI_BACKEND_VERSION  the backend build the desktop app expects (recorded)
#   INSTALL_STANDIN_FAULTS   comma-separated fault items for tests (see resources/README.md)

set -u
umask 022
export PYTHONDONTWRITEBYTECODE=1

script_path=$0
script_dir=$(cd "$(dirname "$script_path")" && pwd)
package_dir=$script_dir/studio/vozev
package_version=2026.10.11
package_build=2026.10.11+202612110121.brix

# --- fault items ------------------------------------------------------------------------------

declare -A faults=()
IFS=',' read -r -a fault_items <<< "${INSTALL_STANDIN_FAULTS:-}"
for item in "${fault_items[@]}"; do
  item=${item#"${item%%[![:space:]]*}"}
  item=${item%"${item##*[![:space:]]}"}
  [[ -z $item ]] && continue
  if [[ $item == *=* ]]; then
    faults[${item%%=*}]=${item#*=}
  else
    # A bare item takes its default value (fault_value's second argument).
    faults[$item]=
  fi
done

fault() { [[ -n ${faults[$1]+set} ]]; }
fault_value() { printf '%s' "${faults[$1]:-${2:-}}"; }

say() { printf '%s\n' "$*"; }
say_err() { printf '%s\n' "$*" >&2; }
step() { say "[TAURI:STEP] $*"; }
progress() { say "[TAURI:PROGRESS] $*"; }
diag() { say "[TAURI:DIAG] $*"; }

# A PowerShell-style error record naming the error id, as script-blocking security tools report it.
security_record() {
  local id=$1
  if [[ $id == ScriptContainedMaliciousContent ]]; then
    say_err "install.ps1 : This script contains malicious content and has been blocked by your antivirus software."
  else
    say_err "install.ps1 : This script contains content that has been blocked by your system administrator."
  fi
  say_err "    + CategoryInfo          : ParserError: (:) [], ParentContainsErrorRecordException"
  say_err "    + FullyQualifiedErrorId : $id"
}

security_id() {
  case ${1%-after} in
    malicious) printf 'ScriptContainedMaliciousContent' ;;
    *) printf 'ScriptHasAdminBlockedContent' ;;
  esac
}

# --- faults that end the run before anything is written ----------------------------------------

if fault env_dump; then
  env > "$(fault_value env_dump)"
fi
if fault long_line; then
  # One line of the given MiB ("50", or "50:stderr" for standard error) with a marker one MiB into
  # it, which is no marker: the line began a MiB earlier. The install then goes on.
  spec=$(fault_value long_line 50)
  mib=${spec%%:*}
  {
    head -c 1048576 /dev/zero | tr '\0' x
    printf '[TAURI:NEED_SUDO] ghost-package '
    head -c $(((mib - 1) * 1048576)) /dev/zero | tr '\0' y
    printf '\n'
  } >&"$([[ $spec == *:stderr ]] && echo 2 || echo 1)"
fi
if fault exit; then
  exit "$(fault_value exit 1)"
fi
if fault signal; then
  kill -"$(fault_value signal 15)" $$
fi
if fault delete_self; then
  rm -f -- "$script_path"
  exit 1
fi
if fault trickle; then
  # A few lines on each stream, a tenth of a second apart, each naming its stream and number.
  count=$(fault_value trickle 5)
  for ((i = 0; i < count; i++)); do
    say "trickle out $i"
    say_err "trickle err $i"
    sleep 0.1
  done
  exit 0
fi
if fault flood; then
  # Lines at full speed (or flood_gap seconds apart), alternating between the streams, each naming
  # its number and the time it was written (seconds since 1970 with microseconds).
  count=$(fault_value flood 1000)
  gap=$(fault_value flood_gap)
  for ((i = 0; i < count; i++)); do
    if [[ -n $gap ]] && ((i > 0)); then sleep "$gap"; fi
    if ((i % 2 == 0)); then
      printf 'flood %d %s\n' "$i" "$EPOCHREALTIME"
    else
      printf 'flood %d %s\n' "$i" "$EPOCHREALTIME" >&2
    fi
  done
  exit 0
fi

if fault security && [[ $(fault_value security) != *-after ]]; then
  security_record "$(security_id "$(fault_value security)")"
  exit 1
fi

# --- the studio home ----------------------------------------------------------------------------

if [[ -n ${VOZEV_STUDIO_HOME:-} ]]; then
  studio_home=$VOZEV_STUDIO_HOME
else
  if [[ -z ${HOME:-} ]]; then
    say "[TAURI:ERROR] The home folder is not known: set HOME and try again."
    exit 1
  fi
  studio_home=$HOME/.vozev-ai/studio
fi
env_dir=$studio_home/vozev_studio

step "Checking this computer"
if fault need_sudo || fault need_sudo_none; then
  packages=$(fault_value need_sudo "")
  say "Some system packages are missing."
  say "[TAURI:NEED_SUDO] ${packages//+/ }"
  exit 2
fi
if fault security; then
  # A block after the first step: the installer had begun its work.
  security_record "$(security_id "$(fault_value security)")"
  exit 1
fi

# The system's interpreter first: the environment must not depend on a per-user Python manager.
python=
for candidate in /usr/bin/python3 /usr/local/bin/python3 "$(command -v python3 || true)"; do
  if [[ -n $candidate && -x $candidate ]]; then
    python=$candidate
    break
  fi
done
if [[ -z $python ]]; then
  say "[TAURI:ERROR] Python 3 was not found. Install python3 and python3-venv, then try again."
  exit 1
fi
python_version=$("$python" -c 'import platform; print(platform.python_version())' 2>/dev/null || true)
diag "python=$python ${python_version:-unknown}"
progress "Using Python ${python_version:-3}"
if [[ ${VOZEV_SKIP_LONG_PATHS:-} == 1 ]]; then
  say "Long paths were not switched on; the studio keeps its paths short."
fi

if fault silent; then
  sleep "$(fault_value silent 1)"
fi
if fault hang; then
  sleep 86400
fi
if fault background; then
  # A service the installer leaves running on purpose, its output sent elsewhere ("setsid": in a
  # session of its own; "group": in the installer's group). It is not the installer's output.
  if [[ $(fault_value background) == setsid ]]; then
    setsid sleep 86400 </dev/null >/dev/null 2>&1 &
  else
    sleep 86400 </dev/null >/dev/null 2>&1 &
  fi
  say "BACKGROUND_PID=$!"
  fault grandchild || exit "$(fault_value exit_code 0)"
fi
if fault grandchild; then
  # A process of the installer's group that keeps both pipes open after the installer ends.
  sleep 86400 &
  say "GRANDCHILD_PID=$!"
  exit "$(fault_value exit_code 0)"
fi
if fault error; then
  say "[TAURI:ERROR] $(fault_value error 'The studio package could not be installed.')"
  exit 1
fi
if fault error_output; then
  say "pip: error: could not unpack the studio package"
  say "[TAURI:ERROR_OUTPUT] Package install failed"
  exit 1
fi
if fault disk_full_stderr; then
  say_err "OSError: [Errno 28] There is not enough space on the disk"
  say_err "[TAURI:ERROR_OUTPUT] Could not write the Python environment"
  exit 1
fi
if fault error_default; then
  say "[TAURI:ERROR_DEFAULT] Setup stopped because the studio folder could not be written, so the disk is full."
  exit 1
fi
if fault output_clear; then
  say "Downloading the runtime"
  say "Runtime download failed, retrying"
  say "[TAURI:OUTPUT_CLEAR] "
  say "[TAURI:ERROR_OUTPUT] failed"
  exit 1
fi
if fault clear_token; then
  # A failure that a retry cleared on both streams, then a failure after the retry.
  say "[TAURI:ERROR_DEFAULT] The first attempt stopped, so the disk is full."
  say "[TAURI:ERROR] The package index could not be reached."
  say_err "pip: warning: the cache is stale"
  say "[TAURI:ERROR_CLEAR] retry-1"
  say_err "[TAURI:ERROR_CLEAR] retry-1"
  step "Retrying"
  say "Retry finished with warnings"
  exit 3
fi

# --- failed steps -------------------------------------------------------------------------------
#
# The run ends at the first step that fails, with the error marker that says what failed. A tool's
# own complaint is printed first and the marker points at it ("[TAURI:ERROR_OUTPUT] "), so the
# message names the cause, a full disk included; a failure without such a line gets its sentence
# alone ("[TAURI:ERROR] ").

# Folders this run made and has not put in place; whatever way the run ends, they go.
leftovers=()
remove_leftovers() {
  local path
  for path in "${leftovers[@]}"; do
    [[ -n $path ]] && rm -rf -- "$path"
  done
}
trap remove_leftovers EXIT

stop_at() {
  local summary=$1 output=${2:-}
  if [[ -n $output ]]; then
    say "$output"
    say "[TAURI:ERROR_OUTPUT] $summary"
  else
    say "[TAURI:ERROR] $summary."
  fi
  exit 1
}

# Runs one command of a step; when it fails, the run ends there with its output and `summary`.
run_or_stop() {
  local summary=$1 output
  shift
  output=$("$@" 2>&1) || stop_at "$summary" "$output"
}

# Writes `text` to `path` through a file beside it, so that a write cut short (a full disk) never
# leaves a damaged copy where a whole one stood.
write_whole() {
  local path=$1 text=$2 mode=${3:-0644}
  printf '%s' "$text" > "$path.new" && chmod "$mode" "$path.new" && mv -f -- "$path.new" "$path"
  local status=$?
  ((status == 0)) || rm -f -- "$path.new"
  return "$status"
}

# Puts the folder `new` where `current` is. The working copy is moved aside first and comes back
# when the swap fails, so a whole copy is in place before and after.
swap_in() {
  local new=$1 current=$2 summary=$3 aside=$2.vozev-previous output
  rm -rf -- "$aside"
  if [[ -e $current ]]; then
    output=$(mv -- "$current" "$aside" 2>&1) || stop_at "$summary" "$output"
  fi
  if ! output=$(mv -- "$new" "$current" 2>&1); then
    [[ -e $aside ]] && mv -- "$aside" "$current"
    stop_at "$summary" "$output"
  fi
  rm -rf -- "$aside"
}

# Whether the environment's interpreter runs as a virtual environment of its own: a half-made one
# without its pyvenv.cfg runs as the system's interpreter, whose packages are not ours to change.
environment_works() {
  [[ -x $env_dir/bin/python && -f $env_dir/pyvenv.cfg ]] &&
    "$env_dir/bin/python" -c 'import sys; sys.exit(sys.prefix == sys.base_prefix)' 2>/dev/null
}

# --- the Python environment ---------------------------------------------------------------------

step "Creating the Python environment"
run_or_stop "The studio folder $studio_home cannot be created" mkdir -p -- "$studio_home"
# Marked as ours before anything else is written, so a run that fails half-way can be run again.
run_or_stop "The studio folder $studio_home cannot be written" touch -- "$studio_home/.vozev-studio-owned"
if environment_works; then
  progress "Reusing the environment in $env_dir"
else
  progress "Creating $env_dir"
  rm -rf -- "$env_dir"
  if ! venv_output=$("$python" -m venv --without-pip "$env_dir" 2>&1); then
    # What was made of it cannot run; it would only hold the space the next try needs.
    rm -rf -- "$env_dir"
    stop_at "The Python environment could not be created in $env_dir" "$venv_output"
  fi
fi
site_packages=$("$env_dir/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])' 2>&1) ||
  stop_at "The Python environment in $env_dir cannot run" "$site_packages"
if [[ -z $site_packages || ! -d $site_packages ]]; then
  stop_at "The Python environment in $env_dir has no package folder"
fi

# --- the studio package -------------------------------------------------------------------------

step "Installing the studio"
if [[ ! -d $package_dir ]]; then
  stop_at "The studio package is missing beside the installer ($package_dir). Reinstall BRIX Bot"
fi
say "[TAURI:DL] studio-package copying the studio package"
# The new package and its record are made whole beside the installed ones before either is
# replaced: a run that stops half-way (a full disk) leaves the working install as it was.
copy_failed="The studio package could not be copied into $site_packages"
staged_package=$site_packages/.vozev.installing
staged_record=$site_packages/.vozev-dist-info.installing
leftovers+=("$staged_package" "$staged_record")
rm -rf -- "$staged_package" "$staged_record"
run_or_stop "$copy_failed" mkdir -- "$staged_package" "$staged_record"
for source in "$package_dir"/*.py; do
  run_or_stop "$copy_failed" cp -- "$source" "$staged_package/"
done
for source in "$package_dir"/*.py; do
  if ! cmp -s -- "$source" "$staged_package/${source##*/}"; then
    stop_at "The copy of the studio package in $staged_package differs from the package beside the installer"
  fi
done
run_or_stop "$copy_failed" write_whole "$staged_record/METADATA" \
  "$(printf 'Metadata-Version: 2.1\nName: vozev\nVersion: %s\n' "$package_build")"
run_or_stop "$copy_failed" write_whole "$staged_record/INSTALLER" "install.sh"$'\n'
say "[TAURI:DL_DONE] studio-package"

put_failed="The studio package could not be put in place in $site_packages"
swap_in "$staged_package" "$site_packages/vozev" "$put_failed"
dist_info=$site_packages/vozev-$package_version.dist-info
for old in "$site_packages"/vozev-*.dist-info; do
  [[ -e $old && $old != "$dist_info" ]] && rm -rf -- "$old"
done
swap_in "$staged_record" "$dist_info" "$put_failed"
progress "Installed vozev $package_version"

run_or_stop "The studio's launcher could not be written to $env_dir/bin" write_whole "$env_dir/bin/vozev" \
  "$(printf '#!%s\nimport sys\nfrom vozev import app\nsys.argv[0] = "vozev"\nsys.exit(app())' "$env_dir/bin/python")"$'\n' 0755

if [[ ${VOZEV_NO_TORCH:-0} == 1 ]]; then
  say "Chat-only install: PyTorch is not installed."
  no_torch=true
else
  diag "torch=skipped by the offline installer"
  no_torch=false
fi

# --- the install record -------------------------------------------------------------------------

step "Finishing the set-up"
record_failed="The install record could not be written to $studio_home"
run_or_stop "$record_failed" mkdir -p -- "$studio_home/share"
run_or_stop "$record_failed" touch -- "$studio_home/.vozev-studio-owned" "$env_dir/.vozev-studio-owned"
if [[ ! -f $studio_home/share/studio.conf ]]; then
  run_or_stop "$record_failed" write_whole "$studio_home/share/studio.conf" \
    "$(printf '# Written by the BRIX Bot installer.\n[studio]\nmanaged = true')"$'\n'
fi
run_or_stop "$record_failed" write_whole "$env_dir/vozev_install_manifest.json" \
  "$(printf '{"schema_version": 1, "installer": "install.sh", "package_version": "%s", "backend_version": "%s", "no_torch": %s, "skip_long_paths": %s}' \
    "$package_version" "${RORER_EDAZURI_BACKEND_VERSION:-}" "$no_torch" \
    "$([[ ${VOZEV_SKIP_LONG_PATHS:-} == 1 ]] && echo true || echo false)")"$'\n'
if [[ $no_torch == true ]]; then
  run_or_stop "$record_failed" touch -- "$env_dir/.vozev-no-torch"
else
  run_or_stop "$record_failed" rm -f -- "$env_dir/.vozev-no-torch"
fi

say "Installation complete."
exit 0
