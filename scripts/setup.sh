#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the shell need, and the front end's npm
# packages. Quiet when everything is already present; safe to run any number of times.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcurl4-openssl-dev libasio-dev nlohmann-json3-dev libssl-dev libsodium-dev
  libbrotli-dev libpng-dev libpcre2-dev libidn2-dev libpsl-dev libunistring-dev duktape-dev libspdlog-dev libfmt-dev libc-ares-dev
  libglib2.0-dev gsettings-desktop-schemas shared-mime-info libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xvfb xauth x11-utils imagemagick dbus-x11 dbus-daemon libx11-dev xdg-utils openbox xdotool trayer
  clang-14 libclang-rt-14-dev llvm-14
  python3 python3-venv
  nodejs npm chromium
  iproute2 util-linux procps psmisc dosfstools fusefat
  minisign stress-ng
  nginx-light tinyproxy squid microsocks dante-server socat wrk openssl
)

# One question to dpkg for all of them: asked one by one, the answers take seconds. A package dpkg
# does not know is left out of the answer (and makes it exit non-zero); it counts as missing.
declare -A installed=()
while read -r name want flag state; do
  [[ "$want $flag $state" == "install ok installed" ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [[ -n ${installed[$p]+set} ]] || missing+=("$p")
done

# Node and npm may come from outside Debian's packages on some machines; a working pair is enough.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  keep=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || keep+=("$p"); done
  missing=("${keep[@]}")
fi

if ((${#missing[@]})); then
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq >/dev/null
  # The test peers (nginx, squid, tinyproxy, dante) are packaged as services; tests start their
  # own copies on ports of their own, so none is started by the install.
  no_start=/usr/sbin/policy-rc.d
  made_policy=0
  if [[ ! -e "$no_start" ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$no_start" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$no_start"
    made_policy=1
  fi
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if ((made_policy)); then "${sudo_cmd[@]}" rm -f "$no_start"; fi
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ -f "$root/frontend/package-lock.json" ]]; then
  stamp="$root/frontend/node_modules/.setup-stamp"
  if [[ ! -f "$stamp" || "$root/frontend/package-lock.json" -nt "$stamp" ]]; then
    echo "setup: installing the front end's npm packages"
    (cd "$root/frontend" && npm ci --no-audit --no-fund --no-update-notifier --loglevel=error >/dev/null)
    touch "$stamp"
  fi
fi
