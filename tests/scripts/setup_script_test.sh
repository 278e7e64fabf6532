#!/usr/bin/env bash
# The set-up command against a dpkg, an apt-get and a sudo of the test's own: it asks dpkg once
# about all its packages, says nothing and installs nothing when they are all there, and installs
# exactly those that are missing (removed ones and ones dpkg has never heard of), in its own order.
set -euo pipefail
setup_script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# Without a front end beside it, the script only looks after the Debian packages.
mkdir -p "$work/scripts" "$work/bin"
cp "$setup_script" "$work/scripts/setup.sh"
calls=$work/calls

# dpkg-query -W -f=FORMAT NAME...: one line per known name in FORMAT (${Package}, ${Status} and
# \n understood); an unknown name is said on stderr and makes it exit 1, as dpkg's own does.
cat >"$work/bin/dpkg-query" <<'FAKE'
#!/usr/bin/env bash
echo "dpkg-query $*" >>"$CALLS"
format=
names=()
for arg in "$@"; do
  case $arg in
    -W) ;;
    -f=*) format=${arg#-f=} ;;
    *) names+=("$arg") ;;
  esac
done
status=0
for name in "${names[@]}"; do
  if [[ " $UNKNOWN " == *" $name "* ]]; then
    echo "dpkg-query: no packages found matching $name" >&2
    status=1
    continue
  fi
  state="install ok installed"
  [[ " $REMOVED " == *" $name "* ]] && state="deinstall ok config-files"
  line=${format//'${Package}'/$name}
  printf '%b' "${line//'${Status}'/$state}"
done
exit "$status"
FAKE
# A user who is not root: everything privileged goes through sudo, which only notes what it was asked.
printf '#!/bin/sh\necho 1000\n' >"$work/bin/id"
cat >"$work/bin/sudo" <<'FAKE'
#!/bin/sh
echo "sudo $*" >>"$CALLS"
[ "$1" = tee ] && cat >/dev/null
exit 0
FAKE
chmod +x "$work/bin/"*
export PATH="$work/bin:$PATH" CALLS="$calls"

# Everything there.
: >"$calls"
out=$(UNKNOWN= REMOVED= "$work/scripts/setup.sh" 2>&1) || fail "the set-up failed with everything there: $out"
[[ -z $out ]] || fail "the set-up spoke with everything there: $out"
[[ $(grep -c '^dpkg-query ' "$calls") == 1 ]] || fail "dpkg was asked $(grep -c '^dpkg-query ' "$calls") times: $(cat "$calls")"
grep -q '^sudo ' "$calls" && fail "something was installed with everything there: $(cat "$calls")"
asked=$(grep '^dpkg-query ' "$calls" | wc -w)
((asked > 40)) || fail "dpkg was asked about only $((asked - 3)) packages: $(cat "$calls")"

# One package removed (its configuration left behind) and two that dpkg does not know.
: >"$calls"
out=$(UNKNOWN="wrk socat" REMOVED="minisign" "$work/scripts/setup.sh" 2>&1) || fail "the set-up failed: $out"
[[ $out == "setup: installing 3 Debian packages: minisign socat wrk" ]] || fail "the set-up said: $out"
[[ $(grep -c '^dpkg-query ' "$calls") == 1 ]] || fail "dpkg was asked $(grep -c '^dpkg-query ' "$calls") times"
install=$(grep '^sudo apt-get install ' "$calls" || true)
[[ $install == "sudo apt-get install -y -qq --no-install-recommends minisign socat wrk" ]] ||
  fail "apt-get was asked: ${install:-nothing}"

if ((failures)); then exit 1; fi
echo "setup script: all checks passed"
