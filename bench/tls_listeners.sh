#!/usr/bin/env bash
# HTTPS listeners beside plain ones: Tavlocast with a plain and a TLS listen socket, fed a 128 kbit/s MP3
# stream by ffmpeg on /live, is loaded with the same listener count once over http:// and once over
# https://, each on a freshly started server, by one of two clients:
#   listenerload (default): bench/ListenerLoad, which drains its sockets in batches as players on real
#     networks do (each thread sleeps a few ms, then reads every ready socket), with --tls for https;
#     listeners arrive at --rate per second (the TLS handshakes at that rate too); it measures the window
#     itself and counts each listener's audio bytes (decrypted ones over https);
#   bench: the server's own benchmark mode (`tavlocast --bench`), which reads every socket as soon as it
#     is readable; each listener's bytes are bytes_received of its socket from `ss -ti` (with the TLS
#     records' overhead over https) at the window's start and end. It stops opening listeners at its
#     first failure; the run then measures the ones connected.
# For each run: server CPU per listener-second (utime+stime from /proc/PID/stat over the steady window)
# in µs, the server's and the load's cores, the server's resident set, the listeners that failed (no
# audio or dropped; bench: "HTTP client disconnected" lines), the slowest and the median listener's rate
# over the window, and how many got less than 90% of the stream's 128 kbit/s (a listener gone during the
# window counts there). Then each round's https/http ratio, and over the rounds the median and spread.
# The TLS certificate is a fresh P-256 one for 127.0.0.1, trusted by the load (--ca, SSL_CERT_FILE).
#
#   bench/tls_listeners.sh [options]
#     --client listenerload  the load client: listenerload or bench
#     --rate 1000            listenerload: listener arrivals per second
#     --threads 4            listenerload: load threads (pinned one to a CPU of --load-cpus)
#     --ciphersuites LIST    listenerload: the TLS 1.3 suites it offers, in order (default: the library's,
#                            AES-256-GCM first; browsers offer TLS_AES_128_GCM_SHA256 first)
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
client=listenerload
rate=1000
threads=4
suites=""
while [ $# -gt 0 ]; do
    case "$1" in
        --binary) binary=$2; shift 2 ;;
        --counts) counts=$2; shift 2 ;;
        --window) window=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --server-cpus) server_cpus=$2; shift 2 ;;
        --load-cpus) load_cpus=$2; shift 2 ;;
        --keep) keep=$2; shift 2 ;;
        --client) client=$2; shift 2 ;;
        --rate) rate=$2; shift 2 ;;
        --threads) threads=$2; shift 2 ;;
        --ciphersuites) suites=$2; shift 2 ;;
        *) sed -n '2,39p' "$0"; exit 2 ;;
    esac
done
binary=$(find_tavlocast "$binary" "$repo")
case "$client" in
    listenerload)
        load_binary="$(dirname "$(dirname "$binary")")/bench/ListenerLoad"
        [ -x "$load_binary" ] || { echo "no $load_binary: build the bench targets (make bench)"; exit 1; } ;;
    bench) ;;
    *) echo "--client is listenerload or bench"; exit 2 ;;
esac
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

# Each established load socket to the port as "local-address bytes-received". The encoder's socket,
# which sends far more than it receives (a listener sends only its request), is left out.
received_bytes() { # port
    ss -tinH state established "( dport = :$1 )" |
        awk '/^[0-9]/ { key = $3; next }
             { got = 0; sent = 0
               for (i = 1; i <= NF; i++) {
                   split($i, f, ":")
                   if (f[1] == "bytes_received") got = f[2]
                   if (f[1] == "bytes_acked") sent = f[2] }
               if (sent < 65536) print key, got }'
}

# From two received_bytes snapshots: listeners at the start, the slowest and the median kbit/s over
# the window, and the listeners under 90% of 128 kbit/s (missing at the end counts as nothing received).
listener_rates() { # start-file end-file seconds
    awk -v w="$3" 'NR == FNR { start[$1] = $2; next } { end[$1] = $2 }
        END { n = 0; short = 0
              for (k in start) { r = ((k in end) ? end[k] - start[k] : 0) * 8 / 1000 / w; rate[++n] = r
                                 if (r < 0.9 * 128) short++ }
              if (n == 0) { print "0 - - 0"; exit }
              for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (rate[j] < rate[i]) {
                  t = rate[i]; rate[i] = rate[j]; rate[j] = t }
              printf "%d %.0f %.0f %d\n", n, rate[1], rate[int((n + 1) / 2)], short }' "$1" "$2"
}

# Waits for the load's ramp to n listeners, as wait_for_ramp; a listener that fails ends the ramp for
# good (the load keeps the ones it has), so then it waits 3 s more for the ones still connecting and
# returns. Fails only when the load process ends or the ramp neither completes nor fails in time.
wait_for_listeners() { # log n load-pid
    for _ in $(seq $(( $2 / 1000 * 20 + 60 ))); do
        grep -q "\] $2 clients connected" "$1" && return 0
        if grep -q "HTTP client disconnected" "$1"; then sleep 3; return 0; fi
        kill -0 "$3" 2>/dev/null || return 1
        sleep 0.5
    done
    return 1
}

run_one() { # scheme count round
    local scheme=$1 n=$2 round=$3 dir="$work/$1-$2-$3" port tls_port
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
    if [ "$client" = listenerload ]; then
        run_listenerload "$scheme" "$n" "$round" "$dir" "$port" "$tls_port"
    else
        run_bench_client "$scheme" "$n" "$round" "$dir" "$port" "$tls_port"
    fi
    stop_pid "$ffmpeg_pid"; ffmpeg_pid=""
    stop_pid "$server_pid"; server_pid=""
    sleep 2
}

# One row of the table, and the CPU figure into the results.
report_row() { # scheme n round connected per-listener server-cores load-cores rss-mib failed slowest median short
    printf "%-6s %8s %14s %13s %11s %10s %7s %18s %18s %8s\n" "$1" "$4" "$5" "$6" "$7" "$8" "$9" "${10}" \
        "${11}" "${12}"
    echo "$1 $2 $5 $3" >>"$work/results"
}

# The value of a key=value line of a ListenerLoad result.
value() { # file key
    sed -n "s/^$2=//p" "$1" | head -1
}

run_listenerload() { # scheme count round dir port tls-port
    local scheme=$1 n=$2 dir=$4 f listen_port=$5 tls_args=()
    if [ "$scheme" = https ]; then
        listen_port=$6
        tls_args=(--tls 1 --ca "$work/server.pem")
        [ -z "$suites" ] || tls_args+=(--ciphersuites "$suites")
    fi
    f="$dir/result.txt"
    pinned "$load_cpus" "$load_binary" --port "$listen_port" --path /live --listeners "$n" --rate "$rate" \
        --threads "$threads" --window "$window" --pin-client "$([ -n "$load_cpus" ] && echo 1 || echo 0)" \
        --server-pid "$server_pid" "${tls_args[@]}" >"$f" 2>"$dir/progress.txt" || true
    if [ "$(value "$f" with_audio)" = "" ] || [ "$(value "$f" streaming_window_start)" = 0 ]; then
        echo "$scheme $n: no listener streaming (see $dir/progress.txt)"
        return
    fi
    [ "$scheme" = https ] && cipher="$(value "$f" tls_cipher)"
    report_row "$scheme" "$n" "$3" "$(value "$f" streaming_window_start)" "$(value "$f" cpu_us_per_listener_s)" \
        "$(value "$f" server_cpu_cores)" "$(value "$f" client_cpu_cores)" "$(( $(value "$f" rss_loaded_kb) / 1024 ))" \
        "$(( $(value "$f" no_audio) + $(value "$f" dropped) ))" "$(value "$f" listener_kbps_min)" \
        "$(value "$f" listener_kbps_median)" "$(value "$f" under_90_percent)"
}

run_bench_client() { # scheme count round dir port tls-port
    local scheme=$1 n=$2 round=$3 dir=$4 port=$5 tls_port=$6 url
    url="http://127.0.0.1:$port/live"
    [ "$scheme" = https ] && url="https://127.0.0.1:$tls_port/live"
    SSL_CERT_FILE="$work/server.pem" exec_on "$load_cpus" "$binary" --bench "$url" --benchconc "$n" \
        >"$dir/load.log" 2>&1 &
    load_pid=$!
    local listen_port=$port
    [ "$scheme" = https ] && listen_port=$tls_port
    if wait_for_listeners "$dir/load.log" "$n" "$load_pid"; then
        sleep 3
        local start_s start_l end_s end_l per_listener rates connected
        received_bytes "$listen_port" >"$dir/bytes.start"
        start_s=$(cpu_ticks "$server_pid"); start_l=$(cpu_ticks "$load_pid")
        sleep "$window"
        end_s=$(cpu_ticks "$server_pid"); end_l=$(cpu_ticks "$load_pid")
        received_bytes "$listen_port" >"$dir/bytes.end"
        rates=$(listener_rates "$dir/bytes.start" "$dir/bytes.end" "$window")
        connected=${rates%% *}
        if [ "$connected" = 0 ]; then
            echo "$scheme $n: no listener connected"
        else
            per_listener=$(us_per_listener_second $((end_s - start_s)) "$connected" "$window")
            # shellcheck disable=SC2086
            report_row "$scheme" "$n" "$round" "$connected" "$per_listener" \
                "$(cores $((end_s - start_s)) "$window")" "$(cores $((end_l - start_l)) "$window")" \
                "$(( $(rss_kib "$server_pid") / 1024 ))" \
                "$(grep -c "HTTP client disconnected" "$dir/load.log" || true)" $(echo "$rates" | cut -d' ' -f2-)
        fi
    else
        echo "$scheme $n: ramp stopped at $(grep -o '[0-9]* clients connected' "$dir/load.log" | tail -1)"
    fi
    stop_pid "$load_pid"; load_pid=""
}

cipher=""
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); server CPUs ${server_cpus:-all}, load CPUs ${load_cpus:-all};" \
    "client $client$([ "$client" = listenerload ] && echo " ($threads threads, $rate arrivals/s)")"
printf "%-6s %8s %14s %13s %11s %10s %7s %18s %18s %8s\n" scheme listeners "CPU µs/lst-s" "server cores" "load cores" \
    "RSS MiB" failed "slowest kbit/s" "median kbit/s" "<90%"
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
              else printf "%s listeners: https/http CPU ratio per round%s; median %.2f, spread %.2f-%.2f\n",
                          n, line, median, ratio[1], ratio[k] }' \
        "$work/results" 2>/dev/null || true
done
[ -z "$cipher" ] || echo "negotiated with the load: $cipher"
