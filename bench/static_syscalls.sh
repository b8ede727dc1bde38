#!/usr/bin/env bash
# System calls and wake-ups per static-file answer, Tavlocast next to Debian's nginx: both serve the same
# 64 KiB file from the same web root (nginx with sendfile and tcp_nopush, as bench/static_compare.sh
# runs it), and curl fetches it a fixed number of times, over one keep-alive connection and with a new
# connection per request. During the requests `strace -c -f` is attached to each server (every thread,
# and nginx's master and workers), then `perf stat` counts context switches (a wake-up each), and the
# instructions where the machine lets perf count them. Counts, unlike times, do not depend on the load
# of the machine, so a shared machine gives the same table as a quiet one.
#
#   bench/static_syscalls.sh [options]
#     --binary PATH      the tavlocast to run (default: build-bench/src/tavlocast, else build/src/tavlocast)
#     --requests 2000    answers per case
#     --size 65536       file size in bytes
#     --workers 2        worker threads of tavlocast and worker processes of nginx
#     --keep DIR         keep configs, logs and raw counts in DIR
#     --server-cpus LIST taskset CPU list for both servers (e.g. 4-5; default: unpinned)
#     --load-cpus LIST   taskset CPU list for curl (e.g. 6-7; default: unpinned)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/servers.sh
. "$repo/bench/lib/servers.sh"
binary=""
requests=2000
size=65536
workers=2
keep=""
server_cpus=""
load_cpus=""
while [ $# -gt 0 ]; do
    case "$1" in
        --binary) binary=$2; shift 2 ;;
        --requests) requests=$2; shift 2 ;;
        --size) size=$2; shift 2 ;;
        --workers) workers=$2; shift 2 ;;
        --keep) keep=$2; shift 2 ;;
        --server-cpus) server_cpus=$2; shift 2 ;;
        --load-cpus) load_cpus=$2; shift 2 ;;
        *) sed -n '2,17p' "$0"; exit 2 ;;
    esac
done
binary=$(find_tavlocast "$binary" "$repo")
for tool in nginx curl strace perf; do
    command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/install-deps.sh)"; exit 1; }
done

work=${keep:-$(mktemp -d /tmp/static-syscalls.XXXXXX)}
mkdir -p "$work"/{webroot,log,nginx,adcache,proxycache}
chmod 755 "$work" "$work/webroot"
pids=()
trap stop_started_pids EXIT
head -c "$size" /dev/urandom >"$work/webroot/small.bin"

tavl_port=$(free_port)
nginx_port=$(free_port)
cat >"$work/tavlocast.xml" <<EOF
<icecast>
    <hostname>127.0.0.1</hostname>
    <limits><workers>$workers</workers></limits>
    <paths><logdir>$work/log</logdir><webroot>$work/webroot</webroot>
        <adcache>$work/adcache</adcache><proxycache>$work/proxycache</proxycache></paths>
    <listen-socket><port>$tavl_port</port><bind-address>127.0.0.1</bind-address></listen-socket>
</icecast>
EOF
write_static_nginx_config "$work/nginx" "$nginx_port" "$workers" "$work/webroot"
exec_on "$server_cpus" "$binary" -c "$work/tavlocast.xml" >"$work/log/tavlocast.out" 2>&1 &
pids+=($!)
tavl_pid=$!
exec_on "$server_cpus" nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' >"$work/nginx/stdout" 2>&1 &
pids+=($!)
nginx_pid=$!
wait_port "$tavl_port"
wait_port "$nginx_port"
sleep 1

# The server's processes: Tavlocast's one, or nginx's master and workers.
server_pids() { # pid
    echo "$1" $(cat "/proc/$1/task/$1/children" 2>/dev/null || true) | tr ' ' ','
}

# The requests of one case: 1..n of the file, one connection (curl reuses it) or one each.
fetch() { # port mode
    local extra=()
    [ "$2" = new ] && extra=(-H "Connection: close")
    pinned "$load_cpus" curl -s -f "${extra[@]}" "http://127.0.0.1:$1/small.bin?[1-$requests]" | wc -c
}

# Runs the case under a counting tool attached to the server's processes; the tool's output in out.
# The tool is stopped with SIGINT once curl is done and has its summary written.
counted() { # out port mode tool...
    local out=$1 port=$2 mode=$3 tool_pid got
    shift 3
    "$@" -o "$out" &
    tool_pid=$!
    sleep 1
    got=$(fetch "$port" "$mode")
    [ "$got" = $(( requests * size )) ] || echo "  wrong byte count $got from port $port ($mode)" >&2
    sleep 0.5
    kill -INT "$tool_pid"
    wait "$tool_pid" 2>/dev/null || true
}

measure() { # name pid port mode
    local p
    p=$(server_pids "$2")
    curl -s -o /dev/null "http://127.0.0.1:$3/small.bin" # the file and the root cached, as in steady use
    counted "$work/$1-$4.strace" "$3" "$4" timeout 300 strace -c -f -p "$p"
    counted "$work/$1-$4.perf" "$3" "$4" timeout 300 perf stat -x, -e context-switches,instructions -p "$p"
}

for mode in keepalive new; do
    measure tavlocast "$tavl_pid" "$tavl_port" "$mode"
    measure nginx "$nginx_pid" "$nginx_port" "$mode"
done

# strace -c's table as "syscall calls" lines.
calls() { # file
    awk '$1 ~ /^[0-9.]+$/ && NF >= 5 { print $NF, $4 }' "$1"
}
echo "System calls per answer, $requests answers of a $size-byte file each case, $workers workers"
printf "%-16s %12s %12s %12s %12s\n" call "tavl keep" "nginx keep" "tavl new" "nginx new"
for f in tavlocast-keepalive nginx-keepalive tavlocast-new nginx-new; do calls "$work/$f.strace" >"$work/$f.calls"; done
cat "$work"/*.calls | cut -d' ' -f1 | sort -u | grep -v '^total$' | while read -r name; do
    row=""
    for f in tavlocast-keepalive nginx-keepalive tavlocast-new nginx-new; do
        n=$(awk -v s="$name" '$1 == s { print $2 }' "$work/$f.calls")
        row="$row $(awk -v n="${n:-0}" -v r="$requests" 'BEGIN{printf "%12.2f", n / r}')"
    done
    echo "$name$row"
done | sort -k2,2nr -k4,4nr | awk '{printf "%-16s %12s %12s %12s %12s\n", $1, $2, $3, $4, $5}'
row=""
for f in tavlocast-keepalive nginx-keepalive tavlocast-new nginx-new; do
    n=$(awk '$1 == "total" { print $2 }' "$work/$f.calls")
    row="$row $(awk -v n="${n:-0}" -v r="$requests" 'BEGIN{printf "%12.2f", n / r}')"
done
printf "%-16s%s\n" total "$row"
for event in context-switches instructions; do
    row=""
    for f in tavlocast-keepalive nginx-keepalive tavlocast-new nginx-new; do
        n=$(awk -F, -v e="$event" '$3 ~ e { print $1 }' "$work/$f.perf")
        case "$n" in ''|'<not supported>'|'<not counted>') row="$row $(printf '%12s' -)" ;;
            *) row="$row $(awk -v n="$n" -v r="$requests" 'BEGIN{printf "%12.1f", n / r}')" ;; esac
    done
    printf "%-16s%s\n" "$event" "$row"
done
