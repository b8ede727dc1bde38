#!/usr/bin/env bash
# Static-file serving, Tavlocast next to Debian's nginx on this machine, both serving the same web root on
# loopback with the same number of workers (nginx with sendfile and tcp_nopush, access log on for both).
# wrk measures requests per second and throughput for a 64 KiB and a 100 MiB file, with keep-alive and
# with a new connection per request; then a 1 GiB file is fetched by curl from Tavlocast over plain TCP
# and over TLS and its SHA-256 compared with the file's.
#
#   bench/static_compare.sh [options]
#     --binary PATH      the tavlocast to run (default: build-bench/src/tavlocast, else build/src/tavlocast)
#     --workers 2        worker threads of tavlocast and worker processes of nginx
#     --duration 10      seconds per wrk run
#     --threads 2        wrk threads
#     --connections 32   wrk connections (the 100 MiB runs use at most 8)
#     --no-checksum      skip the 1 GiB transfers
#     --rounds 1         repeat every case this many times (each round runs both servers); the medians are shown
#     --keep DIR         keep configs, logs and files in DIR
#     --server-cpus LIST taskset CPU list for both servers (e.g. 4-5; default: unpinned)
#     --load-cpus LIST   taskset CPU list for wrk and curl (e.g. 6-7; default: unpinned)
#     --files LIST       the files to measure, of "small" (64 KiB) and "large" (100 MiB): default both
#
# Every counted answer is checked: before each run curl fetches the file from the server and requires
# status 200, the file's Content-Length and the file's bytes; wrk's summary must show no socket error
# and no non-2xx answer, and the bytes wrk read must fit the file size times the answers it counted.
# A wrong answer fails the script. Beside the rates, the CPU time each server spent per answer
# (cpu: Tavlocast's over nginx's, lower is better) is shown; on a loaded machine it is the steadier figure.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/servers.sh
. "$repo/bench/lib/servers.sh"
binary=""
workers=2
duration=10
threads=2
connections=32
checksum=1
rounds=1
keep=""
server_cpus=""
load_cpus=""
files="small large"
while [ $# -gt 0 ]; do
    case "$1" in
        --binary) binary=$2; shift 2 ;;
        --workers) workers=$2; shift 2 ;;
        --duration) duration=$2; shift 2 ;;
        --threads) threads=$2; shift 2 ;;
        --connections) connections=$2; shift 2 ;;
        --no-checksum) checksum=0; shift ;;
        --rounds) rounds=$2; shift 2 ;;
        --keep) keep=$2; shift 2 ;;
        --server-cpus) server_cpus=$2; shift 2 ;;
        --load-cpus) load_cpus=$2; shift 2 ;;
        --files) files=${2//,/ }; shift 2 ;;
        *) sed -n '2,27p' "$0"; exit 2 ;;
    esac
done

binary=$(find_tavlocast "$binary" "$repo")
for tool in nginx wrk curl openssl sha256sum; do
    command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/install-deps.sh)"; exit 1; }
done

work=${keep:-$(mktemp -d /tmp/static-compare.XXXXXX)}
mkdir -p "$work"/{webroot,templates,log,conf,nginx,adcache,proxycache}
# mktemp makes the folder mode 700; nginx's workers (another user when the master runs as root) must
# read the web root and write their temp folders.
chmod 755 "$work" "$work/webroot"
pids=()
trap stop_started_pids EXIT

# The same files for both servers: random bytes, and a sparse 1 GiB file with random blocks inside.
head -c 65536 /dev/urandom >"$work/webroot/small.bin"
head -c $((100 << 20)) /dev/urandom >"$work/webroot/large.bin"
if [ "$checksum" = 1 ]; then
    truncate -s 1G "$work/webroot/huge.bin"
    for offset in 0 333 512 1023; do
        head -c 1048576 /dev/urandom | dd of="$work/webroot/huge.bin" bs=1M seek="$offset" conv=notrunc status=none
    done
fi
cp "$repo"/templates/*.html "$work/templates/"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
    -keyout "$work/server.key" -out "$work/server.pem" >/dev/null 2>&1

tavl_port=$(free_port)
tls_port=$(free_port)
nginx_port=$(free_port)
cat >"$work/conf/tavlocast.xml" <<EOF
<icecast>
    <hostname>127.0.0.1</hostname>
    <limits><workers>$workers</workers></limits>
    <paths>
        <logdir>$work/log</logdir>
        <webroot>$work/webroot</webroot>
        <adcache>$work/adcache</adcache>
        <proxycache>$work/proxycache</proxycache>
        <ssl-certificate>$work/server.pem</ssl-certificate>
        <ssl-private-key>$work/server.key</ssl-private-key>
    </paths>
    <listen-socket><port>$tavl_port</port><bind-address>127.0.0.1</bind-address></listen-socket>
    <listen-socket><port>$tls_port</port><bind-address>127.0.0.1</bind-address><tls>1</tls></listen-socket>
</icecast>
EOF
write_static_nginx_config "$work/nginx" "$nginx_port" "$workers" "$work/webroot"

exec_on "$server_cpus" "$binary" -c "$work/conf/tavlocast.xml" >"$work/log/tavlocast.out" 2>&1 &
pids+=($!)
tavl_pid=$!
exec_on "$server_cpus" nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' >"$work/nginx/stdout" 2>&1 &
pids+=($!)
nginx_pid=$!
wait_port "$tavl_port"
wait_port "$tls_port"
wait_port "$nginx_port"

# wrk's summary for the checks: answers, bytes read, and the errors by kind.
cat >"$work/summary.lua" <<'EOF'
function done(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("CHECK %d %d %d %d %d %d %d\n", summary.requests, summary.bytes,
                           e.connect, e.read, e.write, e.status, e.timeout))
end
EOF

fail() { echo "FAILED: $*" >&2; exit 1; }

# CPU time (user + system, in clock ticks) of a process and its children (nginx's workers), so that a
# loaded machine still gives a fair figure: CPU per answer, beside the rates that the load distorts.
tree_cpu_ticks() {
    local total=0 pid
    for pid in "$1" $(ps -o pid= --ppid "$1"); do
        total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
    done
    echo "$total"
}

# One answer fetched by curl must be the whole file with status 200 and its length.
check_answer() {
    local url=$1 file=$2 extra=$3
    local size got
    size=$(stat -c %s "$work/webroot/$file")
    got=$(pinned "$load_cpus" curl -sS --max-time 60 ${extra:+-H "$extra"} -o "$work/check.body" \
        -w '%{http_code} %header{content-length}' "$url")
    [ "$got" = "200 $size" ] || fail "$url answered '$got', expected '200 $size'"
    cmp -s "$work/check.body" "$work/webroot/$file" || fail "$url sent other bytes than $file"
    rm -f "$work/check.body"
}

# One wrk run: prints "requests/s MiB/s", or fails when wrk saw a wrong answer.
run_wrk() {
    local url=$1 conns=$2 extra=$3 size=$4 server=$5
    local out before after
    before=$(tree_cpu_ticks "$server")
    out=$(pinned "$load_cpus" wrk -t"$threads" -c"$conns" -d"${duration}s" -s "$work/summary.lua" ${extra:+-H "$extra"} "$url")
    after=$(tree_cpu_ticks "$server")
    local requests bytes connect read write status timeout
    read -r requests bytes connect read write status timeout < <(awk '/^CHECK / {print $2, $3, $4, $5, $6, $7, $8}' <<<"$out")
    [ -n "$requests" ] && [ "$requests" -gt 0 ] || fail "$url: wrk counted no answer"$'\n'"$out"
    [ "$status" = 0 ] || fail "$url: $status answers with a status other than 2xx or 3xx"$'\n'"$out"
    [ "$connect" = 0 ] && [ "$read" = 0 ] && [ "$write" = 0 ] ||
        fail "$url: socket errors connect $connect read $read write $write"$'\n'"$out"
    # Each counted answer carries the whole body and a head of under 1 KiB; the answers still under
    # way when wrk stops add at most one more answer per connection.
    awk -v r="$requests" -v b="$bytes" -v s="$size" -v c="$conns" \
        'BEGIN { exit !(b >= r * s && b <= (r + c) * (s + 1024)) }' ||
        fail "$url: $bytes bytes read for $requests answers of $size bytes"
    local rps mib
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    mib=$(awk '/^Transfer\/sec:/ {v=$2; if (v ~ /GB$/) {sub(/GB/,"",v); v*=1024} else if (v ~ /MB$/) {sub(/MB/,"",v)} else if (v ~ /KB$/) {sub(/KB/,"",v); v/=1024} else {v/=1048576} printf "%.1f", v}' <<<"$out")
    local cpu
    cpu=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v r="$requests" 'BEGIN { printf "%.1f", t / hz * 1e6 / r }')
    echo "$rps $mib $cpu"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $rounds round(s), medians shown"
printf "%-34s %12s %12s %10s %10s %7s %10s %10s %7s  %s\n" "case" "tavl req/s" "nginx req/s" "tavl MiB/s" \
    "nginx MiB/s" "ratio" "tavl us/req" "nginx us/req" "cpu" "per round: req/s ratios | cpu ratios"
for file in $files; do
    conns=$connections
    [ "$file" = large ] && [ "$conns" -gt 8 ] && conns=8
    size=$(stat -c %s "$work/webroot/$file.bin")
    for mode in keepalive close; do
        extra=""
        [ "$mode" = close ] && extra="Connection: close"
        t_rps=(); n_rps=(); t_mib=(); n_mib=(); ratios=(); t_cpu=(); n_cpu=(); cpus=()
        for _ in $(seq 1 "$rounds"); do
            check_answer "http://127.0.0.1:$tavl_port/$file.bin" "$file.bin" "$extra"
            result=$(run_wrk "http://127.0.0.1:$tavl_port/$file.bin" "$conns" "$extra" "$size" "$tavl_pid") || exit 1
            read -r tr tm tc <<<"$result"
            check_answer "http://127.0.0.1:$nginx_port/$file.bin" "$file.bin" "$extra"
            result=$(run_wrk "http://127.0.0.1:$nginx_port/$file.bin" "$conns" "$extra" "$size" "$nginx_pid") || exit 1
            read -r nr nm nc <<<"$result"
            t_rps+=("$tr"); n_rps+=("$nr"); t_mib+=("$tm"); n_mib+=("$nm")
            ratios+=("$(awk -v a="$tr" -v b="$nr" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')")
            t_cpu+=("$tc"); n_cpu+=("$nc")
            cpus+=("$(awk -v a="$tc" -v b="$nc" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')")
        done
        label="$([ "$file" = small ] && echo "64 KiB" || echo "100 MiB"), $mode, $conns conns"
        printf "%-34s %12s %12s %10s %10s %7s %10s %10s %7s  %s\n" "$label" \
            "$(printf '%s\n' "${t_rps[@]}" | median)" "$(printf '%s\n' "${n_rps[@]}" | median)" \
            "$(printf '%s\n' "${t_mib[@]}" | median)" "$(printf '%s\n' "${n_mib[@]}" | median)" \
            "$(printf '%s\n' "${ratios[@]}" | median)" \
            "$(printf '%s\n' "${t_cpu[@]}" | median)" "$(printf '%s\n' "${n_cpu[@]}" | median)" \
            "$(printf '%s\n' "${cpus[@]}" | median)" "${ratios[*]} | ${cpus[*]}"
    done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ "$checksum" = 1 ]; then
    expected=$(sha256sum "$work/webroot/huge.bin" | cut -c1-64)
    for scheme in http https; do
        port=$tavl_port
        [ "$scheme" = https ] && port=$tls_port
        start=$(date +%s.%N)
        got=$(curl -sS -k --max-time 600 "$scheme://127.0.0.1:$port/huge.bin" | sha256sum | cut -c1-64)
        seconds=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')
        verdict=$([ "$got" = "$expected" ] && echo "identical" || echo "DIFFERENT")
        echo "1 GiB over $scheme: $verdict checksum, $seconds s ($(awk -v s="$seconds" 'BEGIN { printf "%.0f", 1024 / s }') MiB/s incl. hashing)"
    done
fi
