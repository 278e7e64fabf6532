#!/usr/bin/env bash
# The proxy under load beside the other ways to the same origin: wrk with 1 KiB answers at 100
# connections and at 1, and 100 MiB downloads through a CONNECT tunnel. Everything runs in a
# network namespace of its own (root), where the origin's public-looking address 93.184.216.34 is
# on the loopback interface.
#
# The ways: direct (keep-alive), direct-close (a new connection per request, which every relay
# here pays too: the honest ceiling), nginx-relay (nginx relaying under the proxy's own rule, one
# request per connection each side), proxy-shared and proxy-view (the shell's proxy through its
# shared listener and a tab's own), tinyproxy, squid and socat (a bare TCP relay). At one
# connection, "added_us" is a way's time per request less direct-close's.
#
#   bench/browser_net/run_load.sh [build dir] [rounds] [seconds per wrk run] [tunnel downloads]
#
# Each round runs every way once, in an order that shifts by one from round to round, so that a
# slow spell of the machine falls on different ways. Ratios are taken within a round; the summary
# gives their median and their range over the rounds, with the machine's load beside them.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
rounds=${2:-5}
seconds=${3:-5}
downloads=${4:-10}
if [[ -z "${BRIX_LOAD_INSIDE:-}" ]]; then
  exec env BRIX_LOAD_INSIDE=1 unshare --net --mount --propagation private "$0" "$build" "$rounds" "$seconds" "$downloads"
fi

origin=93.184.216.34
ip link set lo up
ip addr add $origin/32 dev lo
# Every request through a relay costs two connections, each leaving a socket in TIME_WAIT behind
# its closing side: without reuse, 100 clients run the namespace out of ports within seconds.
sysctl -qw net.ipv4.tcp_tw_reuse=1
sysctl -qw net.ipv4.ip_local_port_range="1024 65000"
# The proxy's own count (one I/O thread per core, at most 4), given to the nginx relay as well.
cores=$(getconf _NPROCESSORS_ONLN)
lanes=$((cores < 4 ? cores : 4))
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
# nginx as a relay under the proxy's own rule: one request per browser connection (no keep-alive
# towards the client) and a new upstream connection for each (HTTP/1.0 with "Connection: close").
mkdir -p "$work/relay"
cat > "$work/relay.conf" <<CONF
daemon off; master_process on; worker_processes $lanes; pid $work/relay.pid; error_log stderr;
events { worker_connections 4096; }
http { access_log off; keepalive_timeout 0;
  client_body_temp_path $work/relay/body; proxy_temp_path $work/relay/proxy;
  server { listen 127.0.0.1:3132; location / { proxy_pass http://$origin:8080; } } }
CONF
nginx -p "$work/relay" -c "$work/relay.conf" -e stderr & relay_pid=$!
pids+=($relay_pid)
# tinyproxy logs every connection at its default level, which throttles it to its log file; and
# it closes each client connection after the answer without saying so in the answer, which wrk
# counts as one read error a request (the request itself is answered and counted).
cat > "$work/tinyproxy.conf" <<CONF
Port 3128
Listen 127.0.0.1
Timeout 60
MaxClients 1000
LogLevel Error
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
# A plain TCP relay, the cheapest thing that stands between a client and the origin; without
# nodelay its small writes wait for the peer's delayed acknowledgement.
socat TCP-LISTEN:3130,bind=127.0.0.1,fork,reuseaddr,backlog=1024,nodelay TCP:$origin:8080,nodelay & pids+=($!)
socat TCP-LISTEN:3131,bind=127.0.0.1,fork,reuseaddr,backlog=1024,nodelay,rcvbuf=131072,sndbuf=131072 \
  TCP:$origin:8080,nodelay,rcvbuf=131072,sndbuf=131072 & pids+=($!)
coproc PROXY { "$build/bench/browser_net/bench_browser_net" --serve; }
pids+=($PROXY_PID)
read -r shared <&"${PROXY[0]}"
read -r view <&"${PROXY[0]}"
sleep 3

results="$work/results"
: > "$results"
record() { echo "$*" >> "$results"; }  # <c> <metric> <way> <value>
load() { cut -d' ' -f1 /proc/loadavg; }
tick_us=$((1000000 / $(getconf CLK_TCK)))
# CPU time (user and system, in clock ticks) of the processes given and of their children.
cpu_ticks() {
  local total=0 pid
  for pid in "$@" $(pgrep -P "$1" || true); do
    [[ -r /proc/$pid/stat ]] || continue
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat")))
  done
  echo "$total"
}

declare -A ways=([direct]=direct [direct-close]=direct-close [nginx-relay]=127.0.0.1:3132 [proxy-shared]=$shared
  [proxy-view]=$view [tinyproxy]=127.0.0.1:3128 [squid]=127.0.0.1:3129 [socat]=127.0.0.1:3130)
declare -A cpu_of=([nginx-relay]=$relay_pid [proxy-shared]=$PROXY_PID [proxy-view]=$PROXY_PID)
order=(direct direct-close nginx-relay proxy-shared proxy-view tinyproxy squid socat)

# One wrk run: prints "<requests/s> <requests> <mean latency> <errors...>".
wrk_run() {  # <connections> <way>
  local c=$1 way=$2 threads=2 out
  ((c > 1)) || threads=1
  local args=(-t$threads -c$c -d${seconds}s --latency)
  case $way in
    direct) out=$(wrk "${args[@]}" "http://$origin:8080/1k") ;;
    direct-close) out=$(wrk "${args[@]}" -H "Connection: close" "http://$origin:8080/1k") ;;
    nginx-relay | socat) out=$(wrk "${args[@]}" "http://${ways[$way]}/1k") ;;
    *) out=$(BRIX_TARGET="http://$origin:8080/1k" wrk "${args[@]}" -s "$here/absolute_form.lua" "http://${ways[$way]}/") ;;
  esac
  local rate requests latency errors
  rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  latency=$(awk '/^    Latency/ {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/ {printf "%s ", $0}' <<<"$out")
  echo "${rate:-0} ${requests:-0} ${latency:-?} ${errors:-}"
}

calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }

echo "wrk, 1 KiB answers, ${seconds}s a run; nginx origin with 2 workers; $lanes proxy threads and nginx relay workers on $cores cores"
for c in 100 1; do
  for round in $(seq "$rounds"); do
    declare -A rate=()
    shift_by=$(((round - 1) % ${#order[@]}))
    rotated=("${order[@]:shift_by}" "${order[@]:0:shift_by}")
    record "c$c" load all "$(load)"
    echo "c$c round $round, load $(cut -d' ' -f1-3 /proc/loadavg)"
    for way in "${rotated[@]}"; do
      before=0
      [[ -n "${cpu_of[$way]:-}" ]] && before=$(cpu_ticks "${cpu_of[$way]}")
      set -- $(wrk_run "$c" "$way")
      rate[$way]=$1
      cpu=""
      if [[ -n "${cpu_of[$way]:-}" && $2 -gt 0 ]]; then
        cpu=$(calc "($(cpu_ticks "${cpu_of[$way]}") - $before) * $tick_us / $2" 0)
        record "c$c" cpu_us "$way" "$cpu"
        cpu="cpu ${cpu} us/request"
      fi
      record "c$c" rate "$way" "$1"
      printf "  %-13s %10s req/s  latency %-9s %s%s\n" "$way" "$1" "$3" "${*:4}" "$cpu"
    done
    for way in "${order[@]:1}"; do
      record "c$c" x_direct "$way" "$(calc "${rate[$way]} / ${rate[direct]}")"
    done
    for way in proxy-shared proxy-view; do
      record "c$c" x_nginx_relay "$way" "$(calc "${rate[$way]} / ${rate[nginx-relay]}")"
    done
    if ((c == 1)); then
      # What a relay adds to one request: its time per request beside direct with "Connection:
      # close", which pays for a new connection per request as every relay here does.
      base_us=$(calc "1000000 / ${rate[direct-close]}" 1)
      relay_added=$(calc "1000000 / ${rate[nginx-relay]} - $base_us" 1)
      for way in "${order[@]:2}"; do
        added=$(calc "1000000 / ${rate[$way]} - $base_us" 1)
        record "c$c" added_us "$way" "$added"
      done
      for way in proxy-shared proxy-view; do
        added=$(calc "1000000 / ${rate[$way]} - $base_us" 1)
        record "c$c" added_x_nginx_relay "$way" "$(calc "$added / $relay_added")"
      done
    fi
  done
done

echo "CONNECT tunnel, 100 MiB downloads with curl -p, each paired with a direct one"
download() {  # <way>: bytes per second
  case $1 in
    direct) curl -s -o /dev/null -w '%{speed_download}' "http://$origin:8080/100m" ;;
    socat-128k) curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:3131/100m" ;;
    *) curl -s -p -x "http://${ways[$1]}" -o /dev/null -w '%{speed_download}' "http://$origin:8080/100m" ;;
  esac
}
tunnel_ways=(proxy-shared squid tinyproxy socat-128k)
for i in $(seq "$downloads"); do
  record tunnel load all "$(load)"
  shift_by=$(((i - 1) % ${#tunnel_ways[@]}))
  for way in "${tunnel_ways[@]:shift_by}" "${tunnel_ways[@]:0:shift_by}"; do
    d=$(download direct)
    t=$(download "$way")
    record tunnel MiB_s "$way" "$(calc "$t / 1048576" 0)"
    record tunnel x_direct "$way" "$(calc "$t / $d")"
  done
done

echo
echo "Summary: median [lowest-highest] over the rounds; load is the 1-minute load average at each round's start"
sort -k1,1 -k2,2 -k3,3 -s "$results" | awk '
  function flush() {
    if (n == 0) return
    # insertion sort of the n values
    for (i = 2; i <= n; i++) { v = vals[i]; j = i - 1; while (j > 0 && vals[j] > v) { vals[j + 1] = vals[j]; j-- } vals[j + 1] = v }
    med = (n % 2) ? vals[(n + 1) / 2] : (vals[n / 2] + vals[n / 2 + 1]) / 2
    printf "%-6s %-20s %-13s %10.3f  [%.3f-%.3f]  n=%d\n", key_c, key_m, key_w, med, vals[1], vals[n], n
    n = 0
  }
  { k = $1 " " $2 " " $3; if (k != last) { flush(); last = k; key_c = $1; key_m = $2; key_w = $3 } vals[++n] = $4 }
  END { flush() }'
