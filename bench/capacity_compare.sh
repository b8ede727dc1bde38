#!/usr/bin/env bash
# Capacity, Tavlocast next to Debian's icecast2: the most 128 kbit/s MP3 listeners each server keeps on
# time on the same CPUs, at each arrival rate and by two criteria:
#   - "once in": every listener gets audio, then no gap in its audio over 1 s, none is dropped, and each
#     receives at least 90% of the stream's rate over the measured window, however long it waited for
#     its first byte (a server with a short listen backlog makes arrivals retry their connection);
#   - "first byte": the same, and every listener's first audio byte within 1 s of connecting.
#
# Each count is one run of bench/listener_compare.sh (a fresh server, ffmpeg pushing /live, the
# listeners of bench/ListenerLoad arriving at the rate, the window measured) with the same pinning for
# both servers; one run decides both criteria, and a count already run for a server, rate and round is
# not run again. For each server, rate and criterion the search doubles the count from --start while it
# is kept (or halves it while it is lost), then bisects between the last count kept and the first lost
# down to --precision listeners.
# The servers take turns within each round (the first one alternates), and the table shows each
# round's capacity, their median and their spread.
#
#   bench/capacity_compare.sh [options]
#     --servers "tavlocast icecast2"   servers to measure
#     --start 1000                     first count tried
#     --max 20000                      highest count tried (capped to what the descriptor limit allows)
#     --precision 500                  the bisection stops when kept and lost are this close
#     --rounds 1                       searches per server, rate and criterion
#     --server-cpus LIST               taskset CPU list of the server (e.g. 4-5; default: unpinned)
#     --load-cpus LIST                 taskset CPU list of the load and ffmpeg (e.g. 6-7; default: unpinned)
#     --rates "250 1000"               listener arrivals per second, each searched on its own
#     --criteria "in first"            "in": on time once in; "first": and first byte under 1 s
#     --window 20                      seconds of each measured window
#     --threads 8                      load client threads
#     --no-build                       use the binaries already built in build-bench/
#     --binary PATH                    the tavlocast to run (default: build-bench/src/tavlocast)
#     --tools DIR                      where ListenerLoad and BareSender are (default: build-bench/bench)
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
rates="250 1000"
criteria="in first"
window=20
threads=8
build=1
# Passed on to every run of listener_compare.sh.
pass=()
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
        --rates|--rate) rates=$2; shift 2 ;;
        --criteria) criteria=$2; shift 2 ;;
        --window) window=$2; shift 2 ;;
        --threads) threads=$2; shift 2 ;;
        --no-build) build=0; shift ;;
        --binary) pass+=(--binary "$2"); build=0; shift 2 ;;
        --tools) pass+=(--tools "$2"); shift 2 ;;
        --keep) keep=$2; shift 2 ;;
        *) sed -n '2,33p' "$0"; exit 2 ;;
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

# Runs one count on one server at one rate, once per round; prints one line about it and records the
# verdict in $work/verdicts: 2 when kept by both criteria, 1 when kept once in but a first byte took
# 1 s or more, 0 when not kept.
verdict() { # server count round rate
    local dir="$work/$1-$2-$4ps-round$3" f v
    v=$(awk -v k="$1 $4 $3 $2" '$1 " " $2 " " $3 " " $4 == k { print $5 }' "$work/verdicts" | tail -1)
    if [ -n "$v" ]; then echo "$v"; return; fi
    rm -rf "$dir"
    bash "$repo/bench/listener_compare.sh" --no-build "${pass[@]}" --servers "$1" --counts "$2" --rate "$4" \
        --window "$window" --threads "$threads" --stall-ms 1000 --server-cpus "$server_cpus" \
        --load-cpus "$load_cpus" --keep "$dir" >"$dir.log" 2>&1 || true
    f="$dir/$1-$2-round1.txt"
    v=0
    if [ ! -f "$f" ]; then
        echo "    $1 $2 at $4/s: no result (see $dir.log)" >&2
    else
        local no_audio stalled dropped lagging ttfb gap
        no_audio=$(value "$f" no_audio); stalled=$(value "$f" stalled); dropped=$(value "$f" dropped)
        lagging=$(value "$f" lagging); ttfb=$(value "$f" ttfb_max_ms); gap=$(value "$f" max_gap_ms)
        echo "    $1 $2 at $4/s: without audio $no_audio, gaps over 1 s $stalled, dropped $dropped," \
            "under 90% $lagging, first byte at most $ttfb ms, longest gap $gap ms," \
            "server $(value "$f" server_cpu_cores) cores" >&2
        if [ "$no_audio" = 0 ] && [ "$stalled" = 0 ] && [ "$dropped" = 0 ] && [ "$lagging" = 0 ] &&
            [ -z "$(value "$f" server_exited)" ]; then
            v=1
            awk -v t="$ttfb" 'BEGIN{exit !(t >= 0 && t < 1000)}' && v=2
        fi
    fi
    echo "$1 $4 $3 $2 $v" >>"$work/verdicts"
    echo "$v"
}

kept() { # server count round rate criterion
    local v
    v=$(verdict "$1" "$2" "$3" "$4")
    if [ "$5" = first ]; then [ "$v" = 2 ]; else [ "$v" -ge 1 ]; fi
}

# The most listeners the server keeps by the criterion, by doubling then bisecting.
capacity() { # server round rate criterion
    local lo=0 hi=0 n=$start mid
    while :; do
        if kept "$1" "$n" "$2" "$3" "$4"; then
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
        if kept "$1" "$n" "$2" "$3" "$4"; then lo=$n; else hi=$n; n=$(( n / 2 / 100 * 100 )); fi
    done
    if [ "$hi" -gt 0 ] && [ "$lo" -gt 0 ]; then
        while [ $(( hi - lo )) -gt "$precision" ]; do
            mid=$(( (lo + hi) / 2 / 100 * 100 ))
            [ "$mid" -gt "$lo" ] || break
            if kept "$1" "$mid" "$2" "$3" "$4"; then lo=$mid; else hi=$mid; fi
        done
    fi
    echo "$1 $3 $4 $2 $lo" >>"$work/capacities"
    echo "  $1 at $3/s, $4: $lo listeners kept$([ "$hi" -gt 0 ] && echo ", $hi not" || echo " (the highest count tried)")"
}

echo "Machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); server CPUs ${server_cpus:-all}," \
    "load CPUs ${load_cpus:-all}; rates $rates per second; counts $start to $max, precision $precision;" \
    "results in $work"
: >"$work/capacities"
: >"$work/verdicts"
for round in $(seq "$rounds"); do
    echo "Round $round of $rounds (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    order=$servers
    [ $(( round % 2 )) = 1 ] || order=$(echo "$servers" | tr ' ' '\n' | tac | tr '\n' ' ')
    for s in $order; do
        for r in $rates; do
            for c in $criteria; do
                capacity "$s" "$round" "$r" "$c" 2>&1
            done
        done
    done
done

echo
echo "once in: every listener on time once it has its first byte; first byte: and that byte under 1 s"
printf "%-10s | %-7s | %-10s | %-30s | %-8s | %s\n" server rate criterion "capacity per round" median spread
for s in $servers; do
    for r in $rates; do
        for c in $criteria; do
            awk -v s="$s" -v r="$r" -v c="$c" '$1 == s && $2 == r && $3 == c { v[++n] = $5; line = line " " $5 }
                END { if (!n) exit
                      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
                      median = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
                      printf "%-10s | %-7s | %-10s | %-30s | %-8s | %s to %s\n", s, r "/s", c == "in" ? "once in" : "first byte", line, median, v[1], v[n] }' "$work/capacities"
        done
    done
done
