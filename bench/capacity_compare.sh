#!/usr/bin/env bash
# Capacity, Tavlocast next to Debian's icecast2: the most 128 kbit/s MP3 listeners each server keeps on
# time on the same CPUs. A count is kept on time when every listener gets audio, its first byte within
# 1 s of connecting, and then no gap in its audio over 1 s, none is dropped, and each receives at least
# 90% of the stream's rate over the measured window.
#
# Each count is one run of bench/listener_compare.sh (a fresh server, ffmpeg pushing /live, the
# listeners of bench/ListenerLoad arriving at --rate per second, the window measured) with the same
# pinning for both servers. For each server the search doubles the count from --start while it is kept
# on time (or halves it while it is lost), then bisects between the last count kept and the first lost
# down to --precision listeners.
# The servers take turns within each round (the first one alternates), and the table shows each
# round's capacity, their median and their spread.
#
#   bench/capacity_compare.sh [options]
#     --servers "tavlocast icecast2"   servers to measure
#     --start 1000                     first count tried
#     --max 20000                      highest count tried (capped to what the descriptor limit allows)
#     --precision 500                  the bisection stops when kept and lost are this close
#     --rounds 1                       searches per server
#     --server-cpus LIST               taskset CPU list of the server (e.g. 4-5; default: unpinned)
#     --load-cpus LIST                 taskset CPU list of the load and ffmpeg (e.g. 6-7; default: unpinned)
#     --rate 1000                      listener arrivals per second
#     --window 20                      seconds of each measured window
#     --threads 8                      load client threads
#     --no-build                       use the binaries already built in build-bench/
#     --keep DIR                       keep every run's configs, logs and results in DIR
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
servers="tavlocast icecast2"
start=1000
max=20000
precision=500
rounds=1
server_cpus=""
load_cpus=""
rate=1000
window=20
threads=8
build=1
keep=""
while [ $# -gt 0 ]; do
    case "$1" in
        --servers) servers=$2; shift 2 ;;
        --start) start=$2; shift 2 ;;
        --max) max=$2; shift 2 ;;
        --precision) precision=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --server-cpus) server_cpus=$2; shift 2 ;;
        --load-cpus) load_cpus=$2; shift 2 ;;
        --rate) rate=$2; shift 2 ;;
        --window) window=$2; shift 2 ;;
        --threads) threads=$2; shift 2 ;;
        --no-build) build=0; shift ;;
        --keep) keep=$2; shift 2 ;;
        *) sed -n '2,26p' "$0"; exit 2 ;;
    esac
done

if [ "$build" = 1 ] && ! make -C "$repo" bench >"${TMPDIR:-/tmp}/capacity_compare_build.log" 2>&1; then
    echo "make bench failed (see ${TMPDIR:-/tmp}/capacity_compare_build.log); using the binaries already built"
fi
ulimit -n "$(ulimit -Hn)"
top=$(( $(ulimit -n) - 100 ))
[ "$max" -le "$top" ] || max=$top

work=${keep:-$(mktemp -d /tmp/capacity-compare.XXXXXX)}
mkdir -p "$work"
chmod 755 "$work"
[ -n "$keep" ] || trap 'rm -rf "$work"' EXIT

value() { # file key
    [ -f "$1" ] && sed -n "s/^$2=//p" "$1" | head -1
}

# Runs one count on one server; true when every listener was kept on time. Prints one line about it.
kept() { # server count round
    local dir="$work/$1-$2-round$3" f
    rm -rf "$dir"
    bash "$repo/bench/listener_compare.sh" --no-build --servers "$1" --counts "$2" --rate "$rate" \
        --window "$window" --threads "$threads" --stall-ms 1000 --server-cpus "$server_cpus" \
        --load-cpus "$load_cpus" --keep "$dir" >"$dir.log" 2>&1 || true
    f="$dir/$1-$2-round1.txt"
    if [ ! -f "$f" ]; then
        echo "    $1 $2: no result (see $dir.log)"
        return 1
    fi
    local no_audio stalled dropped lagging ttfb gap
    no_audio=$(value "$f" no_audio); stalled=$(value "$f" stalled); dropped=$(value "$f" dropped)
    lagging=$(value "$f" lagging); ttfb=$(value "$f" ttfb_max_ms); gap=$(value "$f" max_gap_ms)
    echo "    $1 $2: without audio $no_audio, gaps over 1 s $stalled, dropped $dropped, under 90% $lagging," \
        "first byte at most $ttfb ms, longest gap $gap ms, server $(value "$f" server_cpu_cores) cores"
    [ "$no_audio" = 0 ] && [ "$stalled" = 0 ] && [ "$dropped" = 0 ] && [ "$lagging" = 0 ] &&
        [ -z "$(value "$f" server_exited)" ] && awk -v t="$ttfb" 'BEGIN{exit !(t >= 0 && t < 1000)}'
}

# The most listeners the server keeps on time, by doubling then bisecting.
capacity() { # server round
    local lo=0 hi=0 n=$start mid
    while :; do
        if kept "$1" "$n" "$2"; then
            lo=$n
            [ "$n" -lt "$max" ] || break
            n=$(( n * 2 > max ? max : n * 2 ))
        else
            hi=$n
            break
        fi
    done
    # A first count already lost: halve down to the first one kept.
    n=$(( hi / 2 / 100 * 100 ))
    while [ "$lo" = 0 ] && [ "$n" -ge 100 ]; do
        if kept "$1" "$n" "$2"; then lo=$n; else hi=$n; n=$(( n / 2 / 100 * 100 )); fi
    done
    if [ "$hi" -gt 0 ] && [ "$lo" -gt 0 ]; then
        while [ $(( hi - lo )) -gt "$precision" ]; do
            mid=$(( (lo + hi) / 2 / 100 * 100 ))
            [ "$mid" -gt "$lo" ] || break
            if kept "$1" "$mid" "$2"; then lo=$mid; else hi=$mid; fi
        done
    fi
    echo "$1 $2 $lo" >>"$work/capacities"
    echo "  $1: $lo listeners kept on time$([ "$hi" -gt 0 ] && echo ", $hi not" || echo " (the highest count tried)")"
}

echo "Machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); server CPUs ${server_cpus:-all}," \
    "load CPUs ${load_cpus:-all}; counts $start to $max, precision $precision; results in $work"
: >"$work/capacities"
for round in $(seq "$rounds"); do
    echo "Round $round of $rounds"
    order=$servers
    [ $(( round % 2 )) = 1 ] || order=$(echo "$servers" | tr ' ' '\n' | tac | tr '\n' ' ')
    for s in $order; do
        capacity "$s" "$round"
    done
done

echo
printf "%-10s | %-30s | %-8s | %s\n" server "capacity per round" median spread
for s in $servers; do
    awk -v s="$s" '$1 == s { v[++n] = $3; line = line " " $3 }
        END { if (!n) exit
              for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
              median = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
              printf "%-10s | %-30s | %-8s | %s to %s\n", s, line, median, v[1], v[n] }' "$work/capacities"
done
