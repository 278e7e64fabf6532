#!/usr/bin/env bash
# The proxy under load beside the other ways to the same origin: wrk with 1 KiB answers at 100
# connections and at 1, and a 100 MiB download through a CONNECT tunnel, each paired with the
# direct figure of the same round. Everything runs in a network namespace of its own (root),
# where the origin's public-looking address 93.184.216.34 is on the loopback interface.
#
#   bench/browser_net/run_load.sh [build dir] [rounds] [seconds per wrk run] [tunnel downloads]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
rounds=${2:-3}
seconds=${3:-10}
downloads=${4:-10}
if [[ -z "${BRIX_LOAD_INSIDE:-}" ]]; then
  exec env BRIX_LOAD_INSIDE=1 unshare --net --mount --propagation private "$0" "$build" "$rounds" "$seconds" "$downloads"
fi

origin=93.184.216.34
ip link set lo up
ip addr add $origin/32 dev lo
work=$(mktemp -d)
chmod 777 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

head -c 1024 /dev/zero | tr '\0' x > "$work/1k"
head -c $((100 << 20)) /dev/zero > "$work/100m"
cat > "$work/nginx.conf" <<CONF
daemon off; master_process on; worker_processes 2; pid $work/nginx.pid; error_log stderr;
events { worker_connections 4096; }
http { access_log off; keepalive_requests 100000; sendfile on;
  client_body_temp_path $work/body; proxy_temp_path $work/proxy;
  server { listen $origin:8080; root $work; } }
CONF
nginx -p "$work" -c "$work/nginx.conf" -e stderr & pids+=($!)
cat > "$work/tinyproxy.conf" <<CONF
Port 3128
Listen 127.0.0.1
Timeout 60
MaxClients 1000
User nobody
Group nogroup
CONF
tinyproxy -d -c "$work/tinyproxy.conf" >"$work/tinyproxy.log" 2>&1 & pids+=($!)
cat > "$work/squid.conf" <<CONF
http_port 127.0.0.1:3129
acl all src all
http_access allow all
cache deny all
pid_filename $work/squid.pid
cache_log $work/cache.log
access_log none
cache_store_log none
coredump_dir $work
pinger_enable off
visible_hostname brix-bench
dns_nameservers 127.0.0.1
max_filedescriptors 8192
CONF
squid -N -f "$work/squid.conf" & pids+=($!)
# A plain TCP relay, the cheapest thing that stands between a client and the origin.
socat TCP-LISTEN:3130,bind=127.0.0.1,fork,reuseaddr,backlog=1024 TCP:$origin:8080 & pids+=($!)
socat TCP-LISTEN:3131,bind=127.0.0.1,fork,reuseaddr,backlog=1024,rcvbuf=131072,sndbuf=131072 \
  TCP:$origin:8080,rcvbuf=131072,sndbuf=131072 & pids+=($!)
coproc PROXY { "$build/bench/browser_net/bench_browser_net" --serve; }
pids+=($PROXY_PID)
read -r shared <&"${PROXY[0]}"
read -r view <&"${PROXY[0]}"
sleep 3

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

wrk_rate() {  # <connections> <proxy or "direct">
  local c=$1 via=$2 threads=2 out
  ((c > 1)) || threads=1
  if [[ $via == direct ]]; then
    out=$(wrk -t$threads -c$c -d${seconds}s --latency "http://$origin:8080/1k")
  elif [[ $via == relay ]]; then
    out=$(wrk -t$threads -c$c -d${seconds}s --latency "http://127.0.0.1:3130/1k")
  else
    out=$(BRIX_TARGET="http://$origin:8080/1k" wrk -t$threads -c$c -d${seconds}s --latency -s "$here/absolute_form.lua" "http://$via/")
  fi
  local rate latency errors
  rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  latency=$(awk '/^    Latency/ {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/ {printf "%s ", $0}' <<<"$out")
  echo "$rate $latency ${errors:-}"
}

declare -A ways=([direct]=direct [proxy-shared]=$shared [proxy-view]=$view [tinyproxy]=127.0.0.1:3128 [squid]=127.0.0.1:3129 [socat]=relay)
order=(direct proxy-shared proxy-view tinyproxy squid socat)
echo "wrk, 1 KiB answers, ${seconds}s a run, nginx with 2 workers; ratios to direct in the same round"
for c in 100 1; do
  for round in $(seq "$rounds"); do
    declare -A rate=()
    for way in "${order[@]}"; do
      set -- $(wrk_rate "$c" "${ways[$way]}")
      rate[$way]=$1
      printf "c%-3s round %s  %-13s %10s req/s  latency %-9s %s\n" "$c" "$round" "$way" "$1" "$2" "${*:3}"
    done
    for way in "${order[@]:1}"; do
      printf "c%-3s round %s  %-13s %sx direct\n" "$c" "$round" "$way" "$(ratio "${rate[$way]}" "${rate[direct]}")"
    done
  done
done

echo "CONNECT tunnel, 100 MiB downloads with curl -p, each paired with a direct one"
tunnel() {  # <proxy or "direct">
  if [[ $1 == direct ]]; then
    curl -s -o /dev/null -w '%{speed_download}' "http://$origin:8080/100m"
  else
    curl -s -p -x "http://$1" -o /dev/null -w '%{speed_download}' "http://$origin:8080/100m"
  fi
}
for way in proxy-shared tinyproxy squid socat-128k; do
  total_ratio=0
  for i in $(seq "$downloads"); do
    case $way in
      socat-128k) d=$(tunnel direct); t=$(curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:3131/100m") ;;
      *) d=$(tunnel direct); t=$(tunnel "${ways[$way]}") ;;
    esac
    total_ratio=$(awk -v a="$total_ratio" -v t="$t" -v d="$d" 'BEGIN { print a + t / d }')
  done
  printf "tunnel %-13s %sx direct (mean of %s pairs)\n" "$way" "$(ratio "$total_ratio" "$downloads")" "$downloads"
done
