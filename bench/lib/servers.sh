# Shared by the bench scripts that run Tavlocast next to Debian's icecast2: process stop, a free loopback
# port and the configuration of each server for one 128 kbit/s MP3 mount /live. Sourced; the caller sets
# fd_limit (the listener limit written into Tavlocast's configuration).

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

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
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
