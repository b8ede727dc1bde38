#!/usr/bin/env bash
# What HTTPS listeners cost a userland TLS server on this machine: nginx serving a rate-limited download
# that stands for a stream (a large file of random bytes, `limit_rate 16k`, about the 128 kbit/s of the
# stream bench/tls_listeners.sh measures) is loaded by the same client, bench/ListenerLoad, with the
# same listener count once over http:// and once over https://, each on a freshly started nginx. Both
# server blocks serve the same file with the same certificate (a fresh P-256 one for 127.0.0.1) and the
# same TLS defaults; nginx honours the client's cipher preference, as Tavlocast does, so the suite is
# the one ListenerLoad offers first (or --ciphersuites). Plain uses sendfile; TLS cannot.
#
# nginx runs as one process (`master_process off`), so that its CPU is the one process ListenerLoad
# reads from /proc; at 10000 listeners it is far from filling its CPU. Note how nginx paces: its rate
# limit counts whole seconds, so each listener gets about one 16 KiB burst (one TLS record) a second,
# where Tavlocast sends every 300 ms (about 4.8 KB, one record each): the yardstick makes fewer, larger
# records per listener-second.
#
# Printed per run as in bench/tls_listeners.sh: server CPU per listener-second (µs, over ListenerLoad's
# steady window), server and load cores, nginx's resident set, failed listeners (no audio or dropped),
# the slowest and the median listener's kbit/s, and those under 90% of 128 kbit/s; then each round's
# https/http ratio and, over the rounds, the median and the spread.
#
#   bench/tls_nginx_yardstick.sh [options]
#     --counts "10000"       listener counts (multiples of 1000)
#     --rounds 1             runs of each pair (http, then https on fresh servers)
#     --window 20            seconds of the measured steady window
#     --rate 1000            listener arrivals per second
#     --threads 4            load threads (pinned one to a CPU of --load-cpus)
#     --ciphersuites LIST    the TLS 1.3 suites the load offers, in order (default: the library's)
#     --load-binary PATH     the ListenerLoad to run (default: build-bench/bench/ListenerLoad, else build/)
#     --server-cpus LIST     taskset CPU list of nginx (e.g. 4-5; default: unpinned)
#     --load-cpus LIST       taskset CPU list of the load (e.g. 6-7; default: unpinned)
#     --keep DIR             keep configs, logs and raw results in DIR
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/servers.sh
. "$repo/bench/lib/servers.sh"
counts="10000"
rounds=1
window=20
rate=1000
threads=4
suites=""
load_binary=""
server_cpus=""
load_cpus=""
keep=""
while [ $# -gt 0 ]; do
    case "$1" in
        --counts) counts=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --window) window=$2; shift 2 ;;
        --rate) rate=$2; shift 2 ;;
        --threads) threads=$2; shift 2 ;;
        --ciphersuites) suites=$2; shift 2 ;;
        --load-binary) load_binary=$2; shift 2 ;;
        --server-cpus) server_cpus=$2; shift 2 ;;
        --load-cpus) load_cpus=$2; shift 2 ;;
        --keep) keep=$2; shift 2 ;;
        *) sed -n '2,31p' "$0"; exit 2 ;;
    esac
done
if [ -z "$load_binary" ]; then
    for candidate in "$repo/build-bench/bench/ListenerLoad" "$repo/build/bench/ListenerLoad"; do
        if [ -x "$candidate" ]; then load_binary=$candidate; break; fi
    done
fi
[ -n "$load_binary" ] && [ -x "$load_binary" ] || { echo "no ListenerLoad: build the bench targets (make bench)"; exit 1; }
for tool in nginx openssl; do
    command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/install-deps.sh)"; exit 1; }
done
ulimit -n "$(ulimit -Hn)"
fd_limit=$(ulimit -n)

work=${keep:-$(mktemp -d /tmp/tls-nginx-yardstick.XXXXXX)}
mkdir -p "$work"
server_pid=""
ffmpeg_pid=""
load_pid=""
trap stop_bench_processes EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext "subjectAltName=IP:127.0.0.1" -keyout "$work/server.key" -out "$work/server.pem" >/dev/null 2>&1
# 16 MiB last a listener over 1000 s at 16 KiB/s: far beyond a run.
head -c $((16 * 1024 * 1024)) /dev/urandom >"$work/stream.bin"

value() { # file key
    sed -n "s/^$2=//p" "$1" | head -1
}

run_one() { # scheme count round
    local scheme=$1 n=$2 round=$3 dir="$work/$1-$2-$3" port tls_port listen_port tls_args=() f
    mkdir -p "$dir"
    port=$(free_port)
    tls_port=$(free_port)
    cat >"$dir/nginx.conf" <<CONF
master_process off;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
worker_rlimit_nofile $fd_limit;
events { worker_connections $fd_limit; use epoll; multi_accept on; }
http {
    access_log off;
    default_type application/octet-stream;
    keepalive_timeout 0;
    # One descriptor of the file for all listeners, not one each (at 10000 the limit would cut them).
    open_file_cache max=16 inactive=600s;
    server {
        listen 127.0.0.1:$port backlog=4096;
        sendfile on;
        location = /live { alias $work/stream.bin; limit_rate 16k; }
    }
    server {
        listen 127.0.0.1:$tls_port ssl backlog=4096;
        ssl_certificate $work/server.pem;
        ssl_certificate_key $work/server.key;
        ssl_protocols TLSv1.2 TLSv1.3;
        location = /live { alias $work/stream.bin; limit_rate 16k; }
    }
}
CONF
    (exec_on "$server_cpus" nginx -c "$dir/nginx.conf" -e "$dir/error.log" >"$dir/stdout.log" 2>&1) &
    server_pid=$!
    wait_port "$port"
    listen_port=$port
    if [ "$scheme" = https ]; then
        listen_port=$tls_port
        tls_args=(--tls 1 --ca "$work/server.pem")
        [ -z "$suites" ] || tls_args+=(--ciphersuites "$suites")
    fi
    f="$dir/result.txt"
    pinned "$load_cpus" "$load_binary" --port "$listen_port" --path /live --listeners "$n" --rate "$rate" \
        --threads "$threads" --window "$window" --pin-client "$([ -n "$load_cpus" ] && echo 1 || echo 0)" \
        --server-pid "$server_pid" "${tls_args[@]}" >"$f" 2>"$dir/progress.txt" || true
    if [ "$(value "$f" with_audio)" = "" ] || [ "$(value "$f" streaming_window_start)" = 0 ]; then
        echo "$scheme $n: no listener streaming (see $dir/progress.txt)"
    else
        [ "$scheme" = https ] && cipher="$(value "$f" tls_cipher)"
        printf "%-6s %8s %14s %13s %11s %10s %7s %18s %18s %8s\n" "$scheme" \
            "$(value "$f" streaming_window_start)" "$(value "$f" cpu_us_per_listener_s)" \
            "$(value "$f" server_cpu_cores)" "$(value "$f" client_cpu_cores)" \
            "$(( $(value "$f" rss_loaded_kb) / 1024 ))" "$(( $(value "$f" no_audio) + $(value "$f" dropped) ))" \
            "$(value "$f" listener_kbps_min)" "$(value "$f" listener_kbps_median)" "$(value "$f" under_90_percent)"
        echo "$scheme $n $(value "$f" cpu_us_per_listener_s) $round" >>"$work/results"
    fi
    stop_pid "$server_pid"; server_pid=""
    sleep 2
}

cipher=""
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); nginx CPUs ${server_cpus:-all}, load CPUs ${load_cpus:-all};" \
    "ListenerLoad ($threads threads, $rate arrivals/s)"
printf "%-6s %8s %14s %13s %11s %10s %7s %18s %18s %8s\n" scheme listeners "CPU µs/lst-s" "server cores" "load cores" \
    "RSS MiB" failed "slowest kbit/s" "median kbit/s" "<90%"
for round in $(seq 1 "$rounds"); do
    for n in $counts; do
        run_one http "$n" "$round"
        run_one https "$n" "$round"
    done
done
for n in $counts; do
    awk -v n="$n" '$2 == n { v[$1, $4] = $3; if ($4 > last) last = $4 }
        END { k = 0
              for (r = 1; r <= last; r++) if (v["http", r] > 0 && v["https", r] > 0) {
                  ratio[++k] = v["https", r] / v["http", r]; line = line sprintf(" %.2f", ratio[k]) }
              if (k == 0) exit
              for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (ratio[j] < ratio[i]) {
                  t = ratio[i]; ratio[i] = ratio[j]; ratio[j] = t }
              median = k % 2 ? ratio[(k + 1) / 2] : (ratio[k / 2] + ratio[k / 2 + 1]) / 2
              printf "%s listeners: nginx https/http CPU ratio per round%s; median %.2f, spread %.2f-%.2f\n",
                     n, line, median, ratio[1], ratio[k] }' "$work/results" 2>/dev/null || true
done
[ -z "$cipher" ] || echo "negotiated with the load: $cipher"
