#!/usr/bin/env bash
# Instructions and heap allocations per static-file answer, counted by callgrind: Tavlocast (one worker)
# and, beside it, Debian's nginx (one process, master_process off) serve the same 64 KiB file, and curl
# fetches it a fixed number of times, each on a new connection ("Connection: close") or all over one
# keep-alive connection. Counting is on only around the counted requests (after a warm-up that fills the
# caches), so start-up and shutdown are left out. Prints the totals per answer and the inclusive
# instructions per answer of the request path's main functions; the callgrind files stay in the work
# folder with --keep for callgrind_annotate.
#
#   bench/static_callgrind.sh [options]
#     --binary PATH      the tavlocast to run (default: build-bench/src/tavlocast, else build/src/tavlocast)
#     --requests 2000    counted answers per case
#     --modes LIST       "new" and/or "keepalive" (default: new)
#     --no-nginx         count Tavlocast alone
#     --keep DIR         keep configs, logs and callgrind files in DIR
#     --top N            also print the N functions of most inclusive instructions (default 0)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/servers.sh
. "$repo/bench/lib/servers.sh"
binary=""
requests=2000
modes="new"
with_nginx=1
keep=""
top=0
while [ $# -gt 0 ]; do
    case "$1" in
        --binary) binary=$2; shift 2 ;;
        --requests) requests=$2; shift 2 ;;
        --modes) modes=${2//,/ }; shift 2 ;;
        --no-nginx) with_nginx=0; shift ;;
        --keep) keep=$2; shift 2 ;;
        --top) top=$2; shift 2 ;;
        *) sed -n '2,16p' "$0"; exit 2 ;;
    esac
done
binary=$(find_tavlocast "$binary" "$repo")
for tool in valgrind callgrind_control callgrind_annotate curl python3; do
    command -v "$tool" >/dev/null || { echo "$tool is needed"; exit 1; }
done
[ "$with_nginx" = 0 ] || command -v nginx >/dev/null || { echo "nginx is needed (or --no-nginx)"; exit 1; }

work=${keep:-$(mktemp -d /tmp/static-callgrind.XXXXXX)}
mkdir -p "$work"/{webroot,log,nginx,adcache,proxycache}
chmod 755 "$work" "$work/webroot"
pids=()
trap stop_started_pids EXIT
head -c 65536 /dev/urandom >"$work/webroot/small.bin"

fetch() { # port mode count
    local extra=()
    [ "$2" = new ] && extra=(-H "Connection: close")
    curl -s -f --max-time 600 "${extra[@]}" "http://127.0.0.1:$1/small.bin?[1-$3]" | wc -c
}

# Calls of the allocation functions in a callgrind file (the call lines under each callee).
allocations() { # file
    python3 - "$1" <<'EOF'
import re, sys
alloc = {"malloc", "calloc", "realloc", "posix_memalign", "aligned_alloc", "memalign",
         "__libc_malloc", "__libc_calloc", "__libc_realloc", "__libc_memalign", "__posix_memalign"}
names, callee, total = {}, None, 0
for line in open(sys.argv[1], errors="replace"):
    if line.startswith("cfn="):
        m = re.match(r"cfn=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
        if m:
            if m.group(2) is not None:
                names[m.group(1)] = m.group(2)
            callee = names.get(m.group(1), "")
        else:
            callee = line[4:].strip()
    elif line.startswith("fn="):
        m = re.match(r"fn=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
        if m and m.group(2) is not None:
            names[m.group(1)] = m.group(2)
    elif line.startswith("calls=") and callee in alloc:
        total += int(line[6:].split()[0])
print(total)
EOF
}

# Runs one server under callgrind, counts one case of requests, and leaves its dump in work/NAME-MODE.out.
counted() { # name port mode command...
    local name=$1 port=$2 mode=$3 pid got
    shift 3
    valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/$name-$mode.%p" "$@" \
        >"$work/log/$name-$mode.out" 2>&1 &
    pid=$!
    pids+=("$pid")
    # Under valgrind a start takes seconds: up to 120 s.
    wait_port "$port" 1200
    callgrind_control -i on "$pid" >/dev/null
    fetch "$port" "$mode" 50 >/dev/null
    callgrind_control -z "$pid" >/dev/null
    got=$(fetch "$port" "$mode" "$requests")
    [ "$got" = $((requests * 65536)) ] || { echo "wrong byte count $got from $name ($mode)" >&2; exit 1; }
    callgrind_control -d "$pid" >/dev/null
    callgrind_control -i off "$pid" >/dev/null
    # The dump is written: the process is ended (TERM, KILL after 10 s, as a server under valgrind may
    # take long to stop).
    stop_pid "$pid"
    wait "$pid" 2>/dev/null || true
    local dump
    dump=$(ls -t "$work/$name-$mode.$pid".* 2>/dev/null | grep -v "\.$pid$" | head -1)
    [ -n "$dump" ] || { echo "no callgrind dump for $name ($mode)" >&2; exit 1; }
    mv "$dump" "$work/$name-$mode.out"
    rm -f "$work/$name-$mode.$pid"*
}

report() { # name mode
    local file="$work/$1-$2.out" ir allocs
    ir=$(awk '/^(summary|totals):/ { print $2; exit }' "$file")
    allocs=$(allocations "$file")
    printf "%-10s %-10s %14.0f %12.1f\n" "$1" "$2" "$(awk -v n="$ir" -v r="$requests" 'BEGIN { print n / r }')" \
        "$(awk -v n="$allocs" -v r="$requests" 'BEGIN { print n / r }')"
}

# Inclusive instructions per answer of the functions whose names match each pattern (the largest match).
components() { # name mode
    local file="$work/$1-$2.out"
    callgrind_annotate --inclusive=yes --threshold=100 "$file" 2>/dev/null | sed 's/,//g' >"$work/$1-$2.incl"
    local pattern
    for pattern in 'HTTPSessionFactory::HTTPSessionFactory' 'HTTPSessionFactory::~HTTPSessionFactory' \
        'startHTTPSessionFactory' 'classifyRequest|classifyInto' 'parseHeaderBlock' 'decideFraming' 'resolveClientAddress' \
        'HTTPSessionFactory::dispatchRequest' 'runRouteFor' 'writeAccessLog' 'writeResponseHeaders' \
        'HTTPSessionFactory::finishResponse' 'FileSender::' 'HTTPSessionFactory::readHead' 'operator new' \
        'free$' 'malloc$'; do
        awk -v p="$pattern" -v r="$requests" '
            $1 ~ /^[0-9]+$/ { line = $0; sub(/^[ 0-9]+\([ 0-9.%]+\)[ ]+/, "", line); sub(/^[ 0-9]+[ ]+/, "", line)
                              if (line ~ p && $1 > best) { best = $1; what = line } }
            END { if (best > 0) printf "  %-42s %10.0f   %s\n", p, best / r, substr(what, 1, 90) }' \
            "$work/$1-$2.incl"
    done
    if [ "$top" -gt 0 ]; then
        echo "  top $top by inclusive instructions:"
        awk '$1 ~ /^[0-9]+$/' "$work/$1-$2.incl" | head -"$top" |
            awk -v r="$requests" '{ n = $1; $1 = ""; printf "  %10.0f %s\n", n / r, substr($0, 1, 150) }'
    fi
}

for mode in $modes; do
    port=$(free_port)
    cat >"$work/tavlocast-$mode.xml" <<EOF
<icecast>
    <hostname>127.0.0.1</hostname>
    <limits><workers>1</workers></limits>
    <paths><logdir>$work/log</logdir><webroot>$work/webroot</webroot>
        <adcache>$work/adcache</adcache><proxycache>$work/proxycache</proxycache></paths>
    <listen-socket><port>$port</port><bind-address>127.0.0.1</bind-address></listen-socket>
</icecast>
EOF
    counted tavlocast "$port" "$mode" "$binary" -c "$work/tavlocast-$mode.xml"
    if [ "$with_nginx" = 1 ]; then
        port=$(free_port)
        write_static_nginx_config "$work/nginx-$mode" "$port" 1 "$work/webroot"
        sed -i 's/^worker_processes .*/worker_processes 1; master_process off;/' "$work/nginx-$mode/nginx.conf"
        counted nginx "$port" "$mode" nginx -c "$work/nginx-$mode/nginx.conf" -g 'daemon off;'
    fi
done

echo "Per answer, $requests answers of a 64 KiB file each case (callgrind, one worker)"
printf "%-10s %-10s %14s %12s\n" server mode instructions allocations
for mode in $modes; do
    report tavlocast "$mode"
    [ "$with_nginx" = 0 ] || report nginx "$mode"
done
for mode in $modes; do
    echo "Tavlocast, $mode: inclusive instructions per answer"
    components tavlocast "$mode"
done
