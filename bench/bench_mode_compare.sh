#!/usr/bin/env bash
# Server CPU under the project's own load tool: `tavlocast --bench` (the benchmark mode, streaming HTTP
# clients on 16 pinned threads, ramping in batches of 1000 a second) loads Tavlocast and Debian's
# icecast2 in turn, each fed the same 128 kbit/s MP3 stream by ffmpeg on loopback, and the epoll client
# bench/ListenerLoad loads them with the same listener counts for comparison. For each run it reports:
#   - server CPU per listener-second (utime+stime from /proc/PID/stat over the steady window), in µs;
#   - the server's and the load tool's CPU over the window, in cores;
#   - listeners that failed (benchmark mode: "HTTP client disconnected" lines; epoll client: its own
#     no-audio, stalled and dropped counts).
# The benchmark mode reads every socket as soon as it is readable and asks for ICY metadata; the epoll
# client drains its sockets in batches and does not. On loopback the receiver's wake-ups are charged to
# the sender, so the two tools give the same server different figures; both are printed.
#
#   bench/bench_mode_compare.sh [options]
#     --counts "1000 5000"               listener counts (multiples of 1000: the ramp's progress lines)
#     --servers "tavlocast icecast2"     which servers to run
#     --tools "benchmode epoll"          which load tools to run
#     --window 20                        seconds of the measured steady window
#     --no-build                         use the binaries already built in build-bench/
#     --keep DIR                         keep configs, logs and raw results in DIR
#     --binary PATH                      the tavlocast to measure and to load with (implies --no-build)
#     --epoll-client PATH                the ListenerLoad program (default: build-bench/bench/ListenerLoad)
#     --server-cpus LIST                 taskset CPU list of both servers (e.g. 4-5; default: unpinned)
#     --load-cpus LIST                   taskset CPU list of the load tools and ffmpeg (e.g. 6-7)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/servers.sh
. "$repo/bench/lib/servers.sh"
counts="1000 5000"
servers="tavlocast icecast2"
tools="benchmode epoll"
window=20
build=1
keep=""
binary=""
epoll_client=""
server_cpus=""
load_cpus=""
while [ $# -gt 0 ]; do
    case "$1" in
        --counts) counts=$2; shift 2 ;;
        --servers) servers=$2; shift 2 ;;
        --tools) tools=$2; shift 2 ;;
        --window) window=$2; shift 2 ;;
        --no-build) build=0; shift ;;
        --keep) keep=$2; shift 2 ;;
        --binary) binary=$2; build=0; shift 2 ;;
        --epoll-client) epoll_client=$2; shift 2 ;;
        --server-cpus) server_cpus=$2; shift 2 ;;
        --load-cpus) load_cpus=$2; shift 2 ;;
        *) sed -n '2,26p' "$0"; exit 2 ;;
    esac
done

export DEBIAN_FRONTEND=noninteractive
if [ "$build" = 1 ]; then
    if ! make -C "$repo" bench >"${TMPDIR:-/tmp}/bench_mode_compare_build.log" 2>&1; then
        echo "make bench failed (see ${TMPDIR:-/tmp}/bench_mode_compare_build.log); using the binaries already built"
    fi
fi
binary=${binary:-$repo/build-bench/src/tavlocast}
epoll_client=${epoll_client:-$repo/build-bench/bench/ListenerLoad}
[ -x "$binary" ] && [ -x "$epoll_client" ] || { echo "build first: make bench"; exit 1; }
# The servers start inside their own folders: the binary by its absolute path.
binary=$(find_tavlocast "$binary" "$repo") || exit 1
command -v icecast2 >/dev/null || apt-get install -y -q icecast2 >/dev/null
command -v ffmpeg >/dev/null || apt-get install -y -q ffmpeg >/dev/null
# The package's own service must not hold the machine's CPU or ports while we measure. Only the service (the
# one started on the package's configuration) is stopped: the init script's stop would end every icecast2 on
# the machine.
for pid in $(pgrep -f -- "-c /etc/icecast2/icecast.xml" || true); do
    kill "$pid" 2>/dev/null || true
done
ulimit -n "$(ulimit -Hn)"
fd_limit=$(ulimit -n)

work=${keep:-$(mktemp -d /tmp/bench-mode-compare.XXXXXX)}
mkdir -p "$work"
chmod 755 "$work"
server_pid=""
ffmpeg_pid=""
load_pid=""
trap stop_bench_processes EXIT

start_server() { # name dir
    if [ "$1" = tavlocast ]; then
        (cd "$2" && exec_on "$server_cpus" "$binary" -c "$2/server.xml" >"$2/stdout.log" 2>&1) &
    else
        exec_on "$server_cpus" setpriv --reuid=icecast2 --regid=icecast --init-groups icecast2 -c "$2/server.xml" \
            >"$2/stdout.log" 2>&1 &
    fi
    server_pid=$!
}

# Benchmark mode: ramp to n listeners, wait for its "n clients connected" line, then measure.
load_benchmode() { # dir port n
    local dir=$1 port=$2 n=$3 start_s start_l end_s end_l failed before
    exec_on "$load_cpus" "$binary" --bench "http://127.0.0.1:$port/live" --benchconc "$n" >"$dir/load.log" 2>&1 &
    load_pid=$!
    if ! wait_for_ramp "$dir/load.log" "$n" "$load_pid"; then
        echo "reached=0" >"$dir/result.txt"
        echo "connected=$(grep -o '[0-9]* clients connected' "$dir/load.log" | tail -1)" >>"$dir/result.txt"
        return 0
    fi
    sleep 3 # the last batch settles
    before=$(grep -c "HTTP client disconnected" "$dir/load.log" || true)
    start_s=$(cpu_ticks "$server_pid"); start_l=$(cpu_ticks "$load_pid")
    sleep "$window"
    end_s=$(cpu_ticks "$server_pid"); end_l=$(cpu_ticks "$load_pid")
    failed=$(( $(grep -c "HTTP client disconnected" "$dir/load.log" || true) ))
    {
        echo "reached=1"
        echo "cpu_us_per_listener_s=$(us_per_listener_second $(( end_s - start_s )) "$n" "$window")"
        echo "server_cpu_cores=$(cores $(( end_s - start_s )) "$window")"
        echo "client_cpu_cores=$(cores $(( end_l - start_l )) "$window")"
        echo "failed=$failed"
        echo "failed_in_window=$(( failed - before ))"
        echo "established=$(ss -Htn state established "( sport = :$port )" | wc -l)"
    } >"$dir/result.txt"
}

load_epoll() { # dir port n
    local dir=$1 port=$2 n=$3
    pinned "$load_cpus" "$epoll_client" --port "$port" --path /live --listeners "$n" --rate 1000 --threads 8 \
        --window "$window" --server-pid "$server_pid" >"$dir/epoll.txt" 2>"$dir/progress.txt" || true
    local no_audio dropped
    no_audio=$(sed -n 's/^no_audio=//p' "$dir/epoll.txt" | head -1)
    dropped=$(sed -n 's/^dropped=//p' "$dir/epoll.txt" | head -1)
    {
        echo "reached=1"
        sed -n 's/^\(cpu_us_per_listener_s\|server_cpu_cores\|client_cpu_cores\)=/\1=/p' "$dir/epoll.txt"
        echo "failed=$(( ${no_audio:-0} + ${dropped:-0} ))"
    } >"$dir/result.txt"
}

run_one() { # server tool count
    local name=$1 tool=$2 n=$3 dir="$work/$1-$2-$3" port
    port=$(free_port)
    mkdir -p "$dir"
    chmod 755 "$dir"
    "write_${name}_config" "$dir" "$port"
    start_server "$name" "$dir"
    sleep 1
    if ! kill -0 "$server_pid" 2>/dev/null; then
        echo "  $name did not start:"; tail -5 "$dir/stdout.log"; server_pid=""; return 1
    fi
    push_mp3 "$load_cpus" "icecast://source:bench-source@127.0.0.1:$port/live" "$dir/ffmpeg.log" &
    ffmpeg_pid=$!
    if ! wait_for_audio "$port"; then
        echo "  $name: /live never streamed"
    else
        sleep 2 # the stream settles
        echo "  $name under $tool, $n listeners (server pid $server_pid, port $port)"
        "load_$tool" "$dir" "$port" "$n"
    fi
    stop_pid "$load_pid"
    stop_pid "$ffmpeg_pid"
    stop_pid "$server_pid"
    load_pid=""
    ffmpeg_pid=""
    server_pid=""
    [ -f "$dir/result.txt" ] && cp "$dir/result.txt" "$work/$name-$tool-$n.txt"
    sleep 2 # sockets of the last run leave TIME_WAIT behind
}

echo "Machine: $(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), $(free -g | awk '/Mem:/{print $2}') GiB, kernel $(uname -r), fd limit $fd_limit"
echo "Stream: 128 kbit/s MP3 from ffmpeg; window ${window}s; results in $work"
for n in $counts; do
    for tool in $tools; do
        for s in $servers; do
            run_one "$s" "$tool" "$n" || true
        done
    done
done

value() { # file key
    [ -f "$1" ] && sed -n "s/^$2=//p" "$1" | head -1
}
echo
printf "%-9s | %-10s | %-9s | %-14s | %-12s | %-12s | %s\n" listeners server tool "CPU µs/lst-s" "server cores" "tool cores" "failed"
for n in $counts; do
    for tool in $tools; do
        for s in $servers; do
            f="$work/$s-$tool-$n.txt"
            if [ ! -f "$f" ]; then
                printf "%-9s | %-10s | %-9s | %s\n" "$n" "$s" "$tool" "no result"
            elif [ "$(value "$f" reached)" != 1 ]; then
                printf "%-9s | %-10s | %-9s | %s\n" "$n" "$s" "$tool" "ramp stopped: $(value "$f" connected)"
            else
                printf "%-9s | %-10s | %-9s | %-14s | %-12s | %-12s | %s\n" "$n" "$s" "$tool" \
                    "$(value "$f" cpu_us_per_listener_s)" "$(value "$f" server_cpu_cores)" \
                    "$(value "$f" client_cpu_cores)" "$(value "$f" failed)"
            fi
        done
    done
done
