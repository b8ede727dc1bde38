#!/usr/bin/env bash
# Listener load, Tavlocast next to Debian's icecast2 on this machine: the same 128 kbit/s MP3 stream pushed
# by ffmpeg to /live, the same listener counts, arriving at the same rate. For every count each server is
# started afresh, the stream pushed, and bench/ListenerLoad opens the listeners and measures:
#   - server CPU per listener-second (utime+stime from /proc/PID/stat over the steady window), in µs;
#   - memory per listener (VmRSS with N listeners minus VmRSS with the source alone, divided by N);
#   - time to first audio byte, median and p99, while the listeners arrive;
#   - listeners without audio, and stalls (a listener that got nothing for more than 2 s once streaming,
#     or --stall-ms)
#     or drops (closed by the server while streaming).
# Everything runs on loopback. icecast2 runs as its own unprivileged user (it refuses to run as root).
#
#   bench/listener_compare.sh [options]
#     --counts "1000 5000 10000 19900"   listener counts (capped to what the file-descriptor limit allows)
#     --servers "tavlocast icecast2"     which servers to run; "bare" is bench/BareSender, the bare-send floor
#                                        (one send per listener and poll, nothing else), run in the same
#                                        sequence so the ratio to it holds under the same machine load;
#                                        "baseline" is the tavlocast of --baseline (an earlier build, run
#                                        in the same rounds for a before and after)
#     --binary PATH                      the tavlocast to run (default: build-bench/src/tavlocast)
#     --baseline PATH                    the tavlocast that "baseline" runs
#     --tools DIR                        where ListenerLoad and BareSender are (default: build-bench/bench)
#     --rate 1000                        listener arrivals per second
#     --window 20                        seconds of the measured steady window
#     --threads 8                        load client threads
#     --pin-client                       pin client thread i to CPU i: on loopback a connection arrives on
#                                        the CPU of the thread that connects, so this spreads arrivals
#     --server-cpus LIST                 taskset CPU list of the server under test (e.g. 4-5; default:
#                                        unpinned); the bare sender's threads follow it
#     --load-cpus LIST                   taskset CPU list of the load client and ffmpeg (e.g. 6-7)
#     --icy                              the listeners send "Icy-MetaData: 1"
#     --rss-every S                      report the server's resident set every S seconds of the window
#     --stall-ms 2000                    a gap longer than this in a streaming listener's audio is a stall
#     --rounds 1                         run the whole sequence this many times; the table shows, for each
#                                        server and count, the round with the median CPU figure, and the
#                                        ratios to the floor are given per round with their median
#     --no-build                         use the binaries already built in build-bench/
#     --keep DIR                         keep configs, logs and raw results in DIR
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/servers.sh
. "$repo/bench/lib/servers.sh"
counts="1000 5000 10000 19900"
servers="tavlocast icecast2"
rate=1000
window=20
threads=8
pin=0
icy=0
rss_every=0
rounds=1
build=1
binary=""
baseline_binary=""
tools=""
keep=""
server_cpus=""
load_cpus=""
stall_ms=2000
while [ $# -gt 0 ]; do
    case "$1" in
        --counts) counts=$2; shift 2 ;;
        --servers) servers=$2; shift 2 ;;
        --rate) rate=$2; shift 2 ;;
        --window) window=$2; shift 2 ;;
        --threads) threads=$2; shift 2 ;;
        --pin-client) pin=1; shift ;;
        --icy) icy=1; shift ;;
        --rss-every) rss_every=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --no-build) build=0; shift ;;
        --binary) binary=$2; build=0; shift 2 ;;
        --baseline) baseline_binary=$2; shift 2 ;;
        --tools) tools=$2; shift 2 ;;
        --keep) keep=$2; shift 2 ;;
        --server-cpus) server_cpus=$2; shift 2 ;;
        --load-cpus) load_cpus=$2; shift 2 ;;
        --stall-ms) stall_ms=$2; shift 2 ;;
        *) sed -n '2,38p' "$0"; exit 2 ;;
    esac
done

export DEBIAN_FRONTEND=noninteractive
if [ "$build" = 1 ]; then
    if ! make -C "$repo" bench >"${TMPDIR:-/tmp}/listener_compare_build.log" 2>&1; then
        echo "make bench failed (see ${TMPDIR:-/tmp}/listener_compare_build.log); using the binaries already built"
    fi
fi
server_binary=${binary:-$repo/build-bench/src/tavlocast}
client="${tools:-$repo/build-bench/bench}/ListenerLoad"
bare_binary="${tools:-$repo/build-bench/bench}/BareSender"
if case " $servers " in *" baseline "*) true ;; *) false ;; esac && [ ! -x "${baseline_binary:-}" ]; then
    echo "--baseline PATH is needed for the server \"baseline\""; exit 1
fi
[ -x "$server_binary" ] && [ -x "$client" ] || { echo "build first: make bench"; exit 1; }
if case " $servers " in *" icecast2 "*) true ;; *) false ;; esac && ! command -v icecast2 >/dev/null; then
    apt-get install -y -q icecast2 >/dev/null
fi
# The package's own service must not hold the machine's CPU or ports while we measure. Only the service
# (the one started on the package's configuration) is stopped: the init script's stop would end every
# icecast2 on the machine, tests' and other benchmarks' among them.
for pid in $(pgrep -f -- "-c /etc/icecast2/icecast.xml" || true); do
    kill "$pid" 2>/dev/null || true
done
command -v ffmpeg >/dev/null || apt-get install -y -q ffmpeg >/dev/null

# Servers and client each hold one descriptor per listener, each in its own process, so one client
# process can face one server up to the per-process limit less what the server needs for itself.
ulimit -n "$(ulimit -Hn)"
fd_limit=$(ulimit -n)
top=$(( fd_limit - 100 ))
capped=""
for n in $counts; do
    if [ "$n" -gt "$top" ]; then n=$top; fi
    case " $capped " in *" $n "*) ;; *) capped="$capped $n" ;; esac
done
counts=$capped

work=${keep:-$(mktemp -d /tmp/listener-compare.XXXXXX)}
mkdir -p "$work"
chmod 755 "$work"
server_pid=""
ffmpeg_pid=""
cleanup() {
    stop_pid "$ffmpeg_pid"
    stop_pid "$server_pid"
    [ -n "$keep" ] || rm -rf "$work"
}
trap cleanup EXIT


write_bare_config() { # dir port
    echo "$2" > "$1/port"
}

write_baseline_config() { # dir port
    write_tavlocast_config "$@"
}

start_server() { # name dir
    if [ "$1" = bare ]; then
        exec_on "$server_cpus" "$bare_binary" --port "$(cat "$2/port")" --threads "$(pinned "$server_cpus" nproc)" \
            >"$2/stdout.log" 2>&1 &
    elif [ "$1" = tavlocast ]; then
        (cd "$2" && exec_on "$server_cpus" "$server_binary" -c "$2/server.xml" >"$2/stdout.log" 2>&1) &
    elif [ "$1" = baseline ]; then
        (cd "$2" && exec_on "$server_cpus" "$baseline_binary" -c "$2/server.xml" >"$2/stdout.log" 2>&1) &
    else
        exec_on "$server_cpus" setpriv --reuid=icecast2 --regid=icecast --init-groups icecast2 -c "$2/server.xml" \
            >"$2/stdout.log" 2>&1 &
    fi
    server_pid=$!
}

# Waits until the mount serves audio; prints the byte count seen.
wait_for_stream() { # port
    local got=0
    for _ in $(seq 40); do
        got=$(curl -s -m 1 -o /dev/null -w '%{size_download}' "http://127.0.0.1:$1/live" || true)
        got=${got:-0}
        if [ "$got" -gt 0 ]; then echo "$got"; return 0; fi
        sleep 0.25
    done
    echo 0
    return 1
}

run_one() { # name count
    local name=$1 n=$2 dir="$work/$1-$2" port
    port=$(free_port)
    mkdir -p "$dir"
    "write_${name}_config" "$dir" "$port"
    start_server "$name" "$dir"
    sleep 1
    if ! kill -0 "$server_pid" 2>/dev/null; then
        echo "  $name did not start:"; tail -5 "$dir/stdout.log"; server_pid=""; return 1
    fi
    if [ "$name" != bare ]; then
        push_mp3 "$load_cpus" "icecast://source:bench-source@127.0.0.1:$port/live" "$dir/ffmpeg.log" &
        ffmpeg_pid=$!
    fi
    if [ "$(wait_for_stream "$port")" = 0 ]; then
        echo "  $name: /live never streamed"; stop_pid "$ffmpeg_pid"; stop_pid "$server_pid"
        ffmpeg_pid=""; server_pid=""; return 1
    fi
    sleep 3 # let the idle memory figure settle with the source alone
    echo "  $name, $n listeners (server pid $server_pid, port $port)"
    pinned "$load_cpus" "$client" --port "$port" --path /live --listeners "$n" --rate "$rate" --threads "$threads" \
        --window "$window" --pin-client "$pin" --icy "$icy" --rss-every "$rss_every" --stall-ms "$stall_ms" --server-pid "$server_pid" \
        >"$dir/result.txt" 2>"$dir/progress.txt" || true
    if ! kill -0 "$server_pid" 2>/dev/null; then
        echo "  $name exited during the run" | tee -a "$dir/result.txt"
        echo "server_exited=1" >>"$dir/result.txt"
    fi
    stop_pid "$ffmpeg_pid"
    stop_pid "$server_pid"
    ffmpeg_pid=""
    server_pid=""
    cp "$dir/result.txt" "$work/$name-$n.txt"
}

echo "Machine: $(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), $(free -g | awk '/Mem:/{print $2}') GiB, kernel $(uname -r), fd limit $fd_limit"
echo "Stream: 128 kbit/s MP3 from ffmpeg; arrivals $rate/s; window ${window}s; client threads $threads (pinned: $pin); Icy-MetaData: $icy; results in $work"
echo "Server CPUs: ${server_cpus:-all}; load and ffmpeg CPUs: ${load_cpus:-all}"
echo "Load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
    [ "$rounds" = 1 ] || echo "Round $round of $rounds"
    for n in $counts; do
        for s in $servers; do
            run_one "$s" "$n" || true
            [ -f "$work/$s-$n.txt" ] && mv "$work/$s-$n.txt" "$work/$s-$n-round$round.txt"
        done
    done
done

value() { # file key
    [ -f "$1" ] && sed -n "s/^$2=//p" "$1" | head -1
}
# The middle line of standard input sorted by its leading number (the lower middle of an even count).
middle() {
    sort -n | awk '{line[NR]=$0} END{if (NR) print line[int((NR+1)/2)]}'
}
# The round with the median CPU figure stands for each server and count.
for n in $counts; do
    for s in $servers; do
        median=$(for round in $(seq "$rounds"); do
            f="$work/$s-$n-round$round.txt"
            v=$(value "$f" cpu_us_per_listener_s || true)
            [ -n "$v" ] && echo "$v $f"
        done | middle | cut -d' ' -f2)
        [ -n "$median" ] && cp "$median" "$work/$s-$n.txt"
    done
done
cell() { # key count format
    local out="" v s
    for s in $servers; do
        v=$(value "$work/$s-$2.txt" "$1")
        [ -n "$v" ] || v="-"
        if [ "$v" != "-" ] && [ -n "$3" ]; then v=$(printf "$3" "$v"); fi
        out="${out:+$out / }$v"
    done
    echo "$out"
}
problems() { # count server
    local f="$work/$2-$1.txt"
    [ -f "$f" ] || { echo "-"; return; }
    echo "$(value "$f" no_audio)/$(value "$f" stalled)/$(value "$f" dropped)/$(value "$f" lagging)"
}

echo
echo "Cells are: $(echo "$servers" | sed 's/ / \/ /g')"
printf "%-8s | %-15s | %-15s | %-13s | %-17s | %-19s | %-15s | %-17s | %s\n" listeners "CPU µs/lst-s" "with audio" "RSS KB/lst" "TTFB p50 ms" "TTFB p99 ms" "server cores" "kbit/s per lst" "no-audio/stalled/dropped/lagging"
for n in $counts; do
    p=""
    for s in $servers; do p="${p:+$p  |  }$(problems "$n" "$s")"; done
    printf "%-8s | %-15s | %-15s | %-13s | %-17s | %-19s | %-15s | %-17s | %s\n" "$n" \
        "$(cell cpu_us_per_listener_s "$n" '%.1f')" "$(cell with_audio "$n" '%d')" "$(cell rss_per_listener_kb "$n" '%.1f')" \
        "$(cell ttfb_p50_ms "$n" '%.0f')" "$(cell ttfb_p99_ms "$n" '%.0f')" \
        "$(cell server_cpu_cores "$n" '%.2f')" "$(cell window_kbps_per_listener "$n" '%.0f')" "$p"
done

case " $servers " in
    *" bare "*)
        echo
        echo "CPU per listener-second against the bare-send floor of the same round:"
        for n in $counts; do
            for s in $servers; do
                [ "$s" = bare ] && continue
                ratios=""
                for round in $(seq "$rounds"); do
                    floor=$(value "$work/bare-$n-round$round.txt" cpu_us_per_listener_s || true)
                    v=$(value "$work/$s-$n-round$round.txt" cpu_us_per_listener_s || true)
                    if [ -n "$floor" ] && [ -n "$v" ]; then
                        r=$(awk -v a="$v" -v b="$floor" 'BEGIN{printf "%.2f", a/b}')
                        ratios="$ratios $r"
                        echo "  $n: $s $v µs with audio to $(value "$work/$s-$n-round$round.txt" with_audio) listeners, floor $floor µs, ratio $r$([ "$rounds" = 1 ] || echo " (round $round)")"
                    fi
                done
                if [ "$rounds" != 1 ] && [ -n "$ratios" ]; then
                    echo "  $n: $s median ratio $(echo $ratios | tr ' ' '\n' | middle)"
                fi
            done
        done
        ;;
esac
if [ "$rss_every" != 0 ]; then
    echo
    echo "Resident set through the window (KB):"
    for n in $counts; do
        for s in $servers; do
            f="$work/$s-$n.txt"
            [ -f "$f" ] && echo "  $s $n: $(grep '^rss_at_' "$f" | sed 's/^rss_at_//; s/_kb=/ /' | tr '\n' ' ')"
        done
    done
fi
echo "Load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
for s in $servers; do
    best=0
    for n in $counts; do
        f="$work/$s-$n.txt"
        [ -f "$f" ] || continue
        if [ "$(value "$f" no_audio)" = 0 ] && [ "$(value "$f" stalled)" = 0 ] && [ "$(value "$f" dropped)" = 0 ] &&
            [ "$(value "$f" lagging)" = 0 ] && [ -z "$(value "$f" server_exited)" ]; then
            best=$n
        fi
    done
    echo "$s: most listeners on one mount with every listener streaming and no stall: $best (of the counts run)"
done
echo
echo "Busy server threads over the window (percent of one CPU):"
for n in $counts; do
    for s in $servers; do
        f="$work/$s-$n.txt"
        [ -f "$f" ] && echo "  $s $n: $(value "$f" server_threads)  (client $(value "$f" client_cpu_cores) cores, longest client loop $(value "$f" client_max_loop_ms) ms)"
    done
done
