#!/usr/bin/env bash
# Accepted connections and answered requests per second over all workers, and how the work spreads
# over the worker threads. Starts the built server on a loopback port, loads it with wrk (new connection
# per request, then keep-alive), and reads each thread's CPU time from /proc.
#
#   bench/accept_load.sh [build-dir] [seconds] [connections]
set -euo pipefail

build=${1:-build}
seconds=${2:-10}
connections=${3:-200}
binary="$build/src/tavlocast"
command -v wrk >/dev/null || { echo "wrk is needed: apt-get install wrk"; exit 1; }
[ -x "$binary" ] || { echo "build first: make build"; exit 1; }

work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/log" "$work/webroot"
cat > "$work/bench.xml" <<XML
<icecast>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>$port</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <paths><logdir>$work/log</logdir><webroot>$work/webroot</webroot></paths>
</icecast>
XML
"$binary" -c "$work/bench.xml" > "$work/out.log" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q "Running with" "$work/out.log" && break; sleep 0.1; done
grep "Running with\|eBPF" "$work/out.log" || true

thread_times() {
    for task in /proc/"$pid"/task/*; do
        read -r -a f < "$task/stat"
        # Fields 14 and 15: user and system time in clock ticks (the name has no blanks here).
        echo "$(basename "$task") $(( f[13] + f[14] ))"
    done | sort
}

echo "== new connection per request =="
before=$(thread_times)
wrk -t2 -c"$connections" -d"${seconds}s" -H "Connection: close" "http://127.0.0.1:$port/probe" | grep -E "Requests/sec|Socket errors|requests in"
after=$(thread_times)
echo "CPU ticks per thread during the run (workers are the busy ones):"
join <(echo "$before") <(echo "$after") | awk '{ d = $3 - $2; if (d > 0) printf "  thread %s: %d\n", $1, d }'

echo "== keep-alive clients =="
wrk -t2 -c"$connections" -d"${seconds}s" "http://127.0.0.1:$port/probe" | grep -E "Requests/sec|Socket errors|requests in"
