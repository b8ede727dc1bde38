#!/usr/bin/env bash
# Memory kept by reloads that add and then remove a listen socket: starts the built server with one
# listen socket, then runs N cycles of (reload with a second socket, reload without it) and prints the
# server's RSS before the first cycle and after every tenth one. A server whose removed listening
# servers are freed stays flat after the first cycles.
#
#   bench/reload_listen_sockets.sh [build-dir] [cycles] [workers]
set -euo pipefail

build=${1:-build}
cycles=${2:-50}
workers=${3:-2}
binary="$build/src/tavlocast"
[ -x "$binary" ] || { echo "build first"; exit 1; }

work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
extra=$(free_port)
mkdir -p "$work/log" "$work/webroot"

write_config() {
    {
        echo "<icecast><hostname>127.0.0.1</hostname><limits><workers>$workers</workers></limits>"
        for p in "$@"; do
            echo "<listen-socket><port>$p</port><bind-address>127.0.0.1</bind-address></listen-socket>"
        done
        echo "<paths><logdir>$work/log</logdir><webroot>$work/webroot</webroot></paths></icecast>"
    } > "$work/conf.xml.tmp"
    mv "$work/conf.xml.tmp" "$work/conf.xml"
}

reloads() { grep -c "Loading Icecast2 config" "$work/out.log" || true; }

# Sends SIGHUP and waits (at most 5 s) for this reload's line, then a moment for the posted work.
reload() {
    local before
    before=$(reloads)
    kill -HUP "$pid"
    for _ in $(seq 100); do [ "$(reloads)" -gt "$before" ] && break; sleep 0.05; done
    sleep 0.1
}

rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$pid/status"; }

write_config "$port"
"$binary" -c "$work/conf.xml" > "$work/out.log" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q "Running with" "$work/out.log" && break; sleep 0.1; done
sleep 0.5
echo "workers: $workers, cycles: $cycles"
echo "RSS before: $(rss_kb) kB"
for i in $(seq "$cycles"); do
    write_config "$port" "$extra"
    reload
    write_config "$port"
    reload
    if (( i % 10 == 0 )); then
        echo "RSS after $i cycles: $(rss_kb) kB"
    fi
done
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=
