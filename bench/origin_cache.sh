#!/usr/bin/env bash
# The origin cache on loopback: an origin Tavlocast (an ffmpeg encoder on /live, object files in its web
# root under hls/live/) and an edge Tavlocast relaying /live as /radio with "hls-relay".
#  1. wrk: edge answers per second for one cached segment (/hls/radio/bench.aac, a cache hit served from
#     the proxy cache directory) against the same file served by the edge as a plain static file.
#  2. 500 distinct objects requested from the edge at the same moment (each a miss): origin fetches per
#     second, from the first request to the last complete answer.
#
#   bench/origin_cache.sh [options]
#     --binary PATH      the tavlocast to run (default: build-bench/src/tavlocast, else build/src/tavlocast)
#     --workers 2        worker threads of each server
#     --duration 10      seconds per wrk run
#     --connections 32   wrk connections
#     --objects 500      distinct objects of the miss burst
#     --size 32768       bytes per object
#     --keep DIR         keep configs, logs and files in DIR
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/servers.sh
. "$repo/bench/lib/servers.sh"
binary=""
workers=2
duration=10
connections=32
objects=500
size=32768
keep=""
while [ $# -gt 0 ]; do
    case "$1" in
        --binary) binary=$2; shift 2 ;;
        --workers) workers=$2; shift 2 ;;
        --duration) duration=$2; shift 2 ;;
        --connections) connections=$2; shift 2 ;;
        --objects) objects=$2; shift 2 ;;
        --size) size=$2; shift 2 ;;
        --keep) keep=$2; shift 2 ;;
        *) sed -n '2,18p' "$0"; exit 2 ;;
    esac
done

binary=$(find_tavlocast "$binary" "$repo")
for tool in wrk curl ffmpeg python3; do
    command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/install-deps.sh)"; exit 1; }
done

work=${keep:-$(mktemp -d /tmp/origin-cache.XXXXXX)}
pids=()
trap stop_started_pids EXIT

origin_port=$(free_port)
edge_port=$(free_port)
for side in origin edge; do
    mkdir -p "$work/$side"/{webroot,templates,log,conf,adcache,proxycache}
    cp "$repo"/templates/*.html "$work/$side/templates/"
done
mkdir -p "$work/origin/webroot/hls/live" "$work/edge/webroot/static"
head -c "$size" /dev/urandom >"$work/origin/webroot/hls/live/bench.aac"
cp "$work/origin/webroot/hls/live/bench.aac" "$work/edge/webroot/static/bench.aac"
for i in $(seq 1 "$objects"); do
    head -c "$size" /dev/urandom >"$work/origin/webroot/hls/live/obj_$i.aac"
done

config() {
    local side=$1 port=$2 extra=$3
    cat >"$work/$side/conf/tavlocast.xml" <<EOF
<icecast>
    <hostname>127.0.0.1</hostname>
    <limits><workers>$workers</workers></limits>
    <paths>
        <logdir>$work/$side/log</logdir>
        <webroot>$work/$side/webroot</webroot>
        <adcache>$work/$side/adcache</adcache>
        <proxycache>$work/$side/proxycache</proxycache>
    </paths>
    <listen-socket><port>$port</port><bind-address>127.0.0.1</bind-address></listen-socket>
    $extra
</icecast>
EOF
}
config origin "$origin_port" \
    "<mount type=\"normal\"><mount-name>/live</mount-name><username>source</username><password>hackme</password></mount>"
config edge "$edge_port" \
    "<mount type=\"normal\"><mount-name>/radio</mount-name></mount><relay><local-mount>/radio</local-mount><url>http://127.0.0.1:$origin_port/live</url><hls-relay>1</hls-relay></relay>"

"$binary" -c "$work/origin/conf/tavlocast.xml" >"$work/origin/log/tavlocast.out" 2>&1 &
pids+=($!)
wait_port "$origin_port"
push_mp3 "" "icecast://source:hackme@127.0.0.1:$origin_port/live" "$work/origin/log/ffmpeg.out" &
pids+=($!)
sleep 2
"$binary" -c "$work/edge/conf/tavlocast.xml" >"$work/edge/log/tavlocast.out" 2>&1 &
pids+=($!)
wait_port "$edge_port"
for _ in $(seq 1 100); do
    grep -q "/radio: Relay connected to" "$work/edge/log/tavlocast.out" && break
    sleep 0.1
done

edge="http://127.0.0.1:$edge_port"
first=$(curl -s -D - -o /dev/null "$edge/hls/radio/bench.aac" | tr -d '\r' | grep -i '^cache-status' || true)
second=$(curl -s -D - -o /dev/null "$edge/hls/radio/bench.aac" | tr -d '\r' | grep -i '^cache-status' || true)
echo "first request: $first; second: $second"
cmp <(curl -s "$edge/hls/radio/bench.aac") "$work/edge/webroot/static/bench.aac" || { echo "cached copy differs"; exit 1; }

rps() { wrk -t2 -c"$connections" -d"${duration}s" "$1" | awk '/^Requests\/sec:/ {print $2}'; }
static_rps=$(rps "$edge/static/bench.aac")
cached_rps=$(rps "$edge/hls/radio/bench.aac")
python3 - "$static_rps" "$cached_rps" <<'PY'
import sys
static, cached = float(sys.argv[1]), float(sys.argv[2])
print(f"plain static file: {static:.0f} answers/s")
print(f"cached segment:    {cached:.0f} answers/s")
print(f"cost of the cache: {(static / cached - 1) * 100:.1f}% more time per answer")
PY

python3 - "$edge_port" "$objects" "$size" <<'PY'
import socket, sys, threading, time
port, count, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
gate = threading.Barrier(count + 1)
ok = [False] * count
ends = [0.0] * count

def get(i):
    s = socket.create_connection(("127.0.0.1", port))
    gate.wait()
    s.sendall(b"GET /hls/radio/obj_%d.aac HTTP/1.0\r\n\r\n" % (i + 1))
    data = b""
    s.settimeout(60)
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    ok[i] = head.startswith(b"HTTP/1.1 200") and len(body) == size
    ends[i] = time.time()

threads = [threading.Thread(target=get, args=(i,)) for i in range(count)]
for t in threads:
    t.start()
gate.wait()
start = time.time()
for t in threads:
    t.join()
elapsed = max(ends) - start
print(f"{count} distinct misses at once: {sum(ok)} complete, {elapsed:.2f} s, {count / elapsed:.0f} origin fetches/s")
PY
sleep 6
echo "origin access-log lines for the objects: $(grep -c 'GET /hls/live/obj_' "$work/origin/log/access.log" || true)"
