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
#     --rounds 1             runs of each pair (http, then https on fresh servers): with more, each
#                            round's ratio and the median of them (the CPU figures of one server swing
#                            by a quarter between runs on a shared machine)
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
rounds=1
server_cpus=""
load_cpus=""
keep=""
while [ $# -gt 0 ]; do
    case "$1" in
        --binary) binary=$2; shift 2 ;;
        --counts) counts=$2; shift 2 ;;
        --window) window=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --server-cpus) server_cpus=$2; shift 2 ;;
        --load-cpus) load_cpus=$2; shift 2 ;;
        --keep) keep=$2; shift 2 ;;
        *) sed -n '2,19p' "$0"; exit 2 ;;
    esac
done
binary=$(find_tavlocast "$binary" "$repo")
for tool in ffmpeg openssl curl; do
    command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/install-deps.sh)"; exit 1; }
done
ulimit -n "$(ulimit -Hn)"
fd_limit=$(ulimit -n)

work=${keep:-$(mktemp -d /tmp/tls-listeners.XXXXXX)}
mkdir -p "$work"
server_pid=""
ffmpeg_pid=""
load_pid=""
trap stop_bench_processes EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext "subjectAltName=IP:127.0.0.1" -keyout "$work/server.key" -out "$work/server.pem" >/dev/null 2>&1

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

run_one() { # scheme count round
    local scheme=$1 n=$2 round=$3 dir="$work/$1-$2-$3" port tls_port url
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
    (cd "$dir" && exec_on "$server_cpus" "$binary" -c "$dir/server.xml" >"$dir/stdout.log" 2>&1) &
    server_pid=$!
    sleep 1
    push_mp3 "$load_cpus" "icecast://source:bench-source@127.0.0.1:$port/live" "$dir/ffmpeg.log" &
    ffmpeg_pid=$!
    wait_for_audio "$port" || true
    url="http://127.0.0.1:$port/live"
    [ "$scheme" = https ] && url="https://127.0.0.1:$tls_port/live"
    SSL_CERT_FILE="$work/server.pem" exec_on "$load_cpus" "$binary" --bench "$url" --benchconc "$n" \
        >"$dir/load.log" 2>&1 &
    load_pid=$!
    if wait_for_ramp "$dir/load.log" "$n" "$load_pid"; then
        sleep 3
        local start_s start_l end_s end_l per_listener
        start_s=$(cpu_ticks "$server_pid"); start_l=$(cpu_ticks "$load_pid")
        sleep "$window"
        end_s=$(cpu_ticks "$server_pid"); end_l=$(cpu_ticks "$load_pid")
        per_listener=$(us_per_listener_second $((end_s - start_s)) "$n" "$window")
        printf "%-6s %8s %14s %13s %11s %10s %7s\n" "$scheme" "$n" "$per_listener" \
            "$(cores $((end_s - start_s)) "$window")" "$(cores $((end_l - start_l)) "$window")" \
            "$(( $(rss_kib "$server_pid") / 1024 ))" \
            "$(grep -c "HTTP client disconnected" "$dir/load.log" || true)"
        echo "$scheme $n $per_listener $round" >>"$work/results"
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
for round in $(seq 1 "$rounds"); do
    for n in $counts; do
        run_one http "$n" "$round"
        run_one https "$n" "$round"
    done
done
for n in $counts; do
    # Each round's ratio from its own pair, then the median of the rounds' ratios.
    awk -v n="$n" '$2 == n { v[$1, $4] = $3; if ($4 > last) last = $4 }
        END { k = 0
              for (r = 1; r <= last; r++) if (v["http", r] > 0 && v["https", r] > 0) {
                  ratio[++k] = v["https", r] / v["http", r]; line = line sprintf(" %.2f", ratio[k]) }
              if (k == 0) exit
              for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (ratio[j] < ratio[i]) {
                  t = ratio[i]; ratio[i] = ratio[j]; ratio[j] = t }
              median = k % 2 ? ratio[(k + 1) / 2] : (ratio[k / 2] + ratio[k / 2 + 1]) / 2
              if (k == 1) printf "%s listeners: https/http CPU ratio %.2f\n", n, median
              else printf "%s listeners: https/http CPU ratio per round%s; median %.2f\n", n, line, median }' \
        "$work/results" 2>/dev/null || true
done
