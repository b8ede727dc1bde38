#!/usr/bin/env bash
# HTTPS listeners beside plain ones: Tavlocast with a plain and a TLS listen socket, fed a 128 kbit/s MP3
# stream by ffmpeg on /live, is loaded by its own benchmark mode (`tavlocast --bench`, which reads every
# socket as soon as it is readable) with the same listener count once over http:// and once over
# https://, each on a freshly started server. For each run: server CPU per listener-second
# (utime+stime from /proc/PID/stat over the steady window) in µs, the server's and the load's cores,
# the server's resident set, and the listeners that failed ("HTTP client disconnected" lines).
# The TLS certificate is a fresh P-256 one for 127.0.0.1, trusted by the load through SSL_CERT_FILE.
#
#   bench/tls_listeners.sh [options]
#     --binary PATH          the tavlocast to run (default: build-bench/src/tavlocast, else build/src/tavlocast)
#     --counts "1000 10000"  listener counts (multiples of 1000: the ramp's progress lines)
#     --window 20            seconds of the measured steady window
#     --server-cpus LIST     taskset CPU list of the server (e.g. 4-5; default: unpinned)
#     --load-cpus LIST       taskset CPU list of the load and ffmpeg (e.g. 6-7; default: unpinned)
#     --keep DIR             keep configs, logs and raw results in DIR
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/servers.sh
. "$repo/bench/lib/servers.sh"
binary=""
counts="1000 10000"
window=20
server_cpus=""
load_cpus=""
keep=""
while [ $# -gt 0 ]; do
    case "$1" in
        --binary) binary=$2; shift 2 ;;
        --counts) counts=$2; shift 2 ;;
        --window) window=$2; shift 2 ;;
        --server-cpus) server_cpus=$2; shift 2 ;;
        --load-cpus) load_cpus=$2; shift 2 ;;
        --keep) keep=$2; shift 2 ;;
        *) sed -n '2,16p' "$0"; exit 2 ;;
    esac
done
binary=$(find_tavlocast "$binary" "$repo")
for tool in ffmpeg openssl curl; do
    command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/install-deps.sh)"; exit 1; }
done
ulimit -n "$(ulimit -Hn)"
fd_limit=$(ulimit -n)
ticks=$(getconf CLK_TCK)
server_pin=()
load_pin=()
[ -n "$server_cpus" ] && server_pin=(taskset -c "$server_cpus")
[ -n "$load_cpus" ] && load_pin=(taskset -c "$load_cpus")

work=${keep:-$(mktemp -d /tmp/tls-listeners.XXXXXX)}
mkdir -p "$work"
server_pid=""
ffmpeg_pid=""
load_pid=""
trap stop_bench_processes EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext "subjectAltName=IP:127.0.0.1" -keyout "$work/server.key" -out "$work/server.pem" >/dev/null 2>&1

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

run_one() { # scheme count
    local scheme=$1 n=$2 dir="$work/$1-$2" port tls_port url
    mkdir -p "$dir/log" "$dir/webroot"
    port=$(free_port)
    tls_port=$(free_port)
    cat >"$dir/server.xml" <<XML
<icecast>
  <hostname>127.0.0.1</hostname>
  <limits><clients>$fd_limit</clients><workers>auto</workers></limits>
  <authentication><source-password>bench-source</source-password><admin-password>bench-admin-pw</admin-password></authentication>
  <listen-socket><port>$port</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <listen-socket><port>$tls_port</port><bind-address>127.0.0.1</bind-address><tls>1</tls></listen-socket>
  <mount type="normal">
    <mount-name>/live</mount-name><username>source</username><password>bench-source</password>
  </mount>
  <paths><logdir>$dir/log</logdir><webroot>$dir/webroot</webroot><adcache>$dir/log/adcache</adcache>
    <proxycache>$dir/log/proxycache</proxycache>
    <ssl-certificate>$work/server.pem</ssl-certificate><ssl-private-key>$work/server.key</ssl-private-key></paths>
</icecast>
XML
    (cd "$dir" && exec "${server_pin[@]}" "$binary" -c "$dir/server.xml" >"$dir/stdout.log" 2>&1) &
    server_pid=$!
    sleep 1
    (exec "${load_pin[@]}" ffmpeg -nostdin -loglevel error -re -f lavfi -i sine=frequency=440:sample_rate=44100 \
        -c:a libmp3lame -b:a 128k -content_type audio/mpeg -f mp3 \
        "icecast://source:bench-source@127.0.0.1:$port/live" >"$dir/ffmpeg.log" 2>&1) &
    ffmpeg_pid=$!
    local got=""
    for _ in $(seq 40); do
        got=$(curl -s -m 1 -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/live" || true)
        case "$got" in "200 0" | "") ;; "200 "*) break ;; esac
        sleep 0.25
    done
    url="http://127.0.0.1:$port/live"
    [ "$scheme" = https ] && url="https://127.0.0.1:$tls_port/live"
    (SSL_CERT_FILE="$work/server.pem" exec "${load_pin[@]}" "$binary" --bench "$url" --benchconc "$n" \
        >"$dir/load.log" 2>&1) &
    load_pid=$!
    for _ in $(seq $((n / 1000 * 20 + 60))); do
        grep -q "\] $n clients connected" "$dir/load.log" && break
        kill -0 "$load_pid" 2>/dev/null || break
        sleep 0.5
    done
    if grep -q "\] $n clients connected" "$dir/load.log"; then
        sleep 3
        local start_s start_l end_s end_l
        start_s=$(cpu_ticks "$server_pid"); start_l=$(cpu_ticks "$load_pid")
        sleep "$window"
        end_s=$(cpu_ticks "$server_pid"); end_l=$(cpu_ticks "$load_pid")
        printf "%-6s %8s %14s %13s %11s %10s %7s\n" "$scheme" "$n" \
            "$(awk -v d=$((end_s - start_s)) -v t="$ticks" -v n="$n" -v w="$window" 'BEGIN{printf "%.2f", d*1e6/t/(n*w)}')" \
            "$(awk -v d=$((end_s - start_s)) -v t="$ticks" -v w="$window" 'BEGIN{printf "%.3f", d/t/w}')" \
            "$(awk -v d=$((end_l - start_l)) -v t="$ticks" -v w="$window" 'BEGIN{printf "%.3f", d/t/w}')" \
            "$(( $(rss_kib "$server_pid") / 1024 ))" \
            "$(grep -c "HTTP client disconnected" "$dir/load.log" || true)"
        echo "$scheme $n $(awk -v d=$((end_s - start_s)) -v t="$ticks" -v n="$n" -v w="$window" 'BEGIN{printf "%.2f", d*1e6/t/(n*w)}')" >>"$work/results"
    else
        echo "$scheme $n: ramp stopped at $(grep -o '[0-9]* clients connected' "$dir/load.log" | tail -1)"
    fi
    stop_pid "$load_pid"; load_pid=""
    stop_pid "$ffmpeg_pid"; ffmpeg_pid=""
    stop_pid "$server_pid"; server_pid=""
    sleep 2
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); server CPUs ${server_cpus:-all}, load CPUs ${load_cpus:-all}"
printf "%-6s %8s %14s %13s %11s %10s %7s\n" scheme listeners "CPU µs/lst-s" "server cores" "load cores" "RSS MiB" failed
for n in $counts; do
    run_one http "$n"
    run_one https "$n"
done
for n in $counts; do
    awk -v n="$n" '$2 == n { v[$1] = $3 } END { if (v["http"] > 0 && v["https"] > 0)
        printf "%s listeners: https/http CPU ratio %.2f\n", n, v["https"] / v["http"] }' "$work/results" 2>/dev/null || true
done
