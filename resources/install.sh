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

# --- the Python environment ---------------------------------------------------------------------

step "Creating the Python environment"
if ! mkdir -p "$studio_home" 2>/dev/null; then
  say "[TAURI:ERROR] The studio folder $studio_home cannot be created."
  exit 1
fi
# Marked as ours before anything else is written, so a run that fails half-way can be run again.
: > "$studio_home/.vozev-studio-owned"
if [[ -x $env_dir/bin/python ]] && "$env_dir/bin/python" -c 'pass' 2>/dev/null; then
  progress "Reusing the environment in $env_dir"
else
  progress "Creating $env_dir"
  rm -rf -- "$env_dir"
  if ! venv_output=$("$python" -m venv --without-pip "$env_dir" 2>&1); then
    [[ -n $venv_output ]] && say "$venv_output"
    say "[TAURI:ERROR_OUTPUT] The Python environment could not be created"
    exit 1
  fi
fi
site_packages=$("$env_dir/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
if [[ -z $site_packages ]]; then
  say "[TAURI:ERROR] The Python environment has no package folder."
  exit 1
fi

# --- the studio package -------------------------------------------------------------------------

step "Installing the studio"
if [[ ! -d $package_dir ]]; then
  say "[TAURI:ERROR] The studio package is missing beside the installer ($package_dir). Reinstall BRIX Bot."
  exit 1
fi
say "[TAURI:DL] studio-package copying the studio package"
staging=$site_packages/.vozev.installing
rm -rf -- "$staging"
mkdir -p "$staging"
for source in "$package_dir"/*.py; do
  cp -- "$source" "$staging/"
done
rm -rf -- "$site_packages/vozev"
mv -- "$staging" "$site_packages/vozev"
say "[TAURI:DL_DONE] studio-package"
rm -rf -- "$site_packages"/vozev-*.dist-info
dist_info=$site_packages/vozev-$package_version.dist-info
mkdir -p "$dist_info"
printf 'Metadata-Version: 2.1\nName: vozev\nVersion: %s\n' "$package_build" > "$dist_info/METADATA"
printf 'install.sh\n' > "$dist_info/INSTALLER"
progress "Installed vozev $package_version"

launcher=$env_dir/bin/vozev
printf '#!%s\nimport sys\nfrom vozev import app\nsys.argv[0] = "vozev"\nsys.exit(app())\n' \
  "$env_dir/bin/python" > "$launcher.new"
chmod 0755 "$launcher.new"
mv -f -- "$launcher.new" "$launcher"

if [[ ${VOZEV_NO_TORCH:-0} == 1 ]]; then
  say "Chat-only install: PyTorch is not installed."
  no_torch=true
else
  diag "torch=skipped by the offline installer"
  no_torch=false
fi

# --- the install record -------------------------------------------------------------------------

step "Finishing the set-up"
mkdir -p "$studio_home/share"
: > "$studio_home/.vozev-studio-owned"
: > "$env_dir/.vozev-studio-owned"
if [[ ! -f $studio_home/share/studio.conf ]]; then
  printf '# Written by the BRIX Bot installer.\n[studio]\nmanaged = true\n' > "$studio_home/share/studio.conf"
fi
manifest=$env_dir/vozev_install_manifest.json
printf '{"schema_version": 1, "installer": "install.sh", "package_version": "%s", "backend_version": "%s", "no_torch": %s, "skip_long_paths": %s}\n' \
  "$package_version" "${RORER_EDAZURI_BACKEND_VERSION:-}" "$no_torch" \
  "$([[ ${VOZEV_SKIP_LONG_PATHS:-} == 1 ]] && echo true || echo false)" > "$manifest.new"
mv -f -- "$manifest.new" "$manifest"
if [[ $no_torch == true ]]; then
  : > "$env_dir/.vozev-no-torch"
else
  rm -f -- "$env_dir/.vozev-no-torch"
fi

say "Installation complete."
exit 0
