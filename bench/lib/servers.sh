# Shared by the shell bench scripts: process start on chosen CPUs and stop, a free loopback port and the
# waits for it, the stream and the benchmark mode's ramp, CPU figures from /proc, and the configuration
# of Tavlocast and of Debian's icecast2 for one 128 kbit/s MP3 mount /live. Sourced; the caller sets
# fd_limit (the listener limit written into Tavlocast's configuration) when it writes that one.

# Ends a process by its pid: TERM, then KILL after 10 s.
stop_pid() {
    local pid=$1
    [ -n "$pid" ] || return 0
    kill "$pid" 2>/dev/null || return 0
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
}

# Ends the load, the encoder and the server a script started (their pids in load_pid, ffmpeg_pid and
# server_pid), and removes its work folder unless it is kept (keep set).
stop_bench_processes() {
    stop_pid "$load_pid"
    stop_pid "$ffmpeg_pid"
    stop_pid "$server_pid"
    [ -n "$keep" ] || rm -rf "$work"
}

# The tavlocast to measure, as an absolute path: the one given, else the bench build's, else the plain
# build's. Ends the script when there is none.
find_tavlocast() { # given-path repo
    local binary=$1 candidate
    if [ -z "$binary" ]; then
        for candidate in "$2/build-bench/src/tavlocast" "$2/build/src/tavlocast"; do
            if [ -x "$candidate" ]; then binary=$candidate; break; fi
        done
    fi
    [ -n "$binary" ] && [ -x "$binary" ] || { echo "build first: make build" >&2; return 1; }
    echo "$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")"
}

# Ends every process whose pid the script added to its pids array (TERM, then waits for them), and
# removes its work folder unless it is kept (keep set).
stop_started_pids() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    [ -n "$keep" ] || rm -rf "$work"
}

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits until something accepts on the loopback port, up to the given tenths of a second (10 s unless told);
# ends the script when nothing does.
wait_port() { # port [tenths]
    for _ in $(seq 1 "${2:-100}"); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    echo "nothing listens on $1"; exit 1
}

# Runs a command in the foreground on the given CPUs (a taskset list; empty: unpinned).
pinned() { # cpus command...
    local cpus=$1
    shift
    if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

# The same in place of the current shell: run in the background (`exec_on ... &`), $! is the command itself.
exec_on() { # cpus command...
    local cpus=$1
    shift
    if [ -n "$cpus" ]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi
}

# ffmpeg pushing a 440 Hz sine as 128 kbit/s MP3 in real time to an icecast:// URL, in place of the
# current shell (run it in the background), its output to the log.
push_mp3() { # cpus url log
    exec_on "$1" ffmpeg -hide_banner -nostdin -loglevel error -re -f lavfi -i sine=frequency=440:sample_rate=44100 \
        -c:a libmp3lame -b:a 128k -content_type audio/mpeg -f mp3 "$2" >"$3" 2>&1
}

# Waits up to 10 s until the port's /live answers 200 with audio (an error page has a body too).
wait_for_audio() { # port
    local got
    for _ in $(seq 40); do
        got=$(curl -s -m 1 -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$1/live" || true)
        case "$got" in
            "200 0" | "") ;;
            "200 "*) return 0 ;;
        esac
        sleep 0.25
    done
    return 1
}

# Waits until the benchmark mode (`tavlocast --bench`, its output in the log) reports n clients
# connected: 20 s per thousand and a minute more at the most, less when the load process ends.
wait_for_ramp() { # log n load-pid
    for _ in $(seq $(( $2 / 1000 * 20 + 60 ))); do
        grep -q "\] $2 clients connected" "$1" && return 0
        kill -0 "$3" 2>/dev/null || break
        sleep 0.5
    done
    grep -q "\] $2 clients connected" "$1"
}

# utime+stime of a process in clock ticks.
cpu_ticks() { # pid
    awk '{print $14 + $15}' "/proc/$1/stat"
}

# CPU per listener-second in µs, and CPU in cores, from clock ticks over a window of seconds.
us_per_listener_second() { # ticks listeners seconds
    awk -v d="$1" -v t="$(getconf CLK_TCK)" -v n="$2" -v w="$3" 'BEGIN{printf "%.2f", d*1e6/t/(n*w)}'
}
cores() { # ticks seconds
    awk -v d="$1" -v t="$(getconf CLK_TCK)" -v w="$2" 'BEGIN{printf "%.3f", d/t/w}'
}

write_tavlocast_config() { # dir port
    mkdir -p "$1/log" "$1/webroot"
    cat > "$1/server.xml" <<XML
<icecast>
  <hostname>127.0.0.1</hostname>
  <limits><clients>$fd_limit</clients><workers>auto</workers></limits>
  <authentication><source-password>bench-source</source-password><admin-password>bench-admin-pw</admin-password></authentication>
  <listen-socket><port>$2</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <mount type="normal">
    <mount-name>/live</mount-name><username>source</username><password>bench-source</password>
  </mount>
  <paths><logdir>$1/log</logdir><webroot>$1/webroot</webroot><adcache>$1/log/adcache</adcache><proxycache>$1/log/proxycache</proxycache></paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog></logging>
</icecast>
XML
}

# icecast2 runs as its own unprivileged user (it refuses to run as root), so the directory becomes its.
write_icecast2_config() { # dir port
    mkdir -p "$1/log"
    cat > "$1/server.xml" <<XML
<icecast>
  <location>bench</location><admin>bench@localhost</admin><hostname>127.0.0.1</hostname>
  <limits>
    <clients>20000</clients><sources>2</sources>
    <queue-size>524288</queue-size><client-timeout>30</client-timeout>
    <header-timeout>15</header-timeout><source-timeout>10</source-timeout>
    <burst-on-connect>1</burst-on-connect><burst-size>65535</burst-size>
  </limits>
  <authentication>
    <source-password>bench-source</source-password><relay-password>bench-relay</relay-password>
    <admin-user>admin</admin-user><admin-password>bench-admin-pw</admin-password>
  </authentication>
  <listen-socket><port>$2</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <mount type="normal"><mount-name>/live</mount-name><username>source</username><password>bench-source</password></mount>
  <fileserve>1</fileserve>
  <paths>
    <basedir>/usr/share/icecast2</basedir><logdir>$1/log</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot></security>
</icecast>
XML
    chown -R icecast2:icecast "$1"
}

# nginx serving static files from a root, as the static-file benchmarks compare it: sendfile, keep-alive
# without a request limit, every path of its own inside dir.
write_static_nginx_config() { # dir port workers root
    local dir=$1 port=$2 workers=$3 root=$4
    mkdir -p "$dir"
    cat >"$dir/nginx.conf" <<EOF
$([ "$(id -u)" = 0 ] && echo "user $(id -un) $(id -gn);")
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
    access_log $dir/access.log;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    types { application/octet-stream bin; }
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$port;
        root $root;
    }
}
EOF
}
