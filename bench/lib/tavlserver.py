"""Shared by the Python bench scripts: a loopback port, the server's temp tree and configuration, starting
and stopping Tavlocast and ffmpeg, waits with a deadline, and the /proc figures they measure with.

A script in bench/ imports it with
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
    import tavlserver
"""
import os
import shutil
import socket
import subprocess
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
SINE = "sine=frequency=440:sample_rate=44100"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    """User and system time of a process, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        # The fields after the command name, which may hold blanks and parentheses.
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def rss_kb(pid):
    """The resident set of a process (VmRSS), in kB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def tcp_sockstat():
    """The TCP line of /proc/net/sockstat as a dict: inuse, orphan, tw, alloc, mem (in pages)."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return dict(zip(fields[1::2], map(int, fields[2::2])))
    return {}


def find_tavlocast(given=""):
    """The tavlocast to run: the one given, else the bench build's, else the plain build's ("" when none)."""
    if given:
        return given
    return next((p for p in (os.path.join(REPO, "build-bench/src/tavlocast"), os.path.join(REPO, "build/src/tavlocast"))
                 if os.access(p, os.X_OK)), "")


def wait_port(port, seconds=10.0, poll=0.1):
    """Waits until something accepts on the loopback port; False when nothing did in time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(poll)
    return False


def wait_for_text(path, text, count=1, seconds=15.0, poll=0.02):
    """Waits until the file holds text count times; the monotonic time it did, or None when it did not in time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(path, errors="replace") as f:
                if f.read().count(text) >= count:
                    return time.monotonic()
        except FileNotFoundError:
            pass
        time.sleep(poll)
    return None


def write_config(root, port, body="", workers=2, clients=None, source_password=None, templates=False,
                 subdirs=(), name="conf.xml"):
    """Makes the server's tree under root (log/, webroot/, adcache/, proxycache/ and the given subdirs; a copy
    of the source tree's templates/ when asked) and writes its configuration there: one listen socket on
    127.0.0.1:port, every path in the tree, and body (mounts, relays, ...). Returns the configuration's path."""
    for sub in ("log", "webroot", "adcache", "proxycache") + tuple(subdirs):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    if templates:
        shutil.copytree(os.path.join(REPO, "templates"), os.path.join(root, "templates"), dirs_exist_ok=True)
    limits = f"<workers>{workers}</workers>" + (f"<clients>{clients}</clients>" if clients is not None else "")
    authentication = (f"<authentication><source-password>{source_password}</source-password></authentication>\n"
                      if source_password else "")
    path = os.path.join(root, name)
    with open(path, "w") as f:
        f.write(f"""<icecast><hostname>127.0.0.1</hostname>
<limits>{limits}</limits>
{authentication}<listen-socket><port>{port}</port><bind-address>127.0.0.1</bind-address></listen-socket>
<paths><logdir>{root}/log</logdir><webroot>{root}/webroot</webroot><adcache>{root}/adcache</adcache>
<proxycache>{root}/proxycache</proxycache></paths>
{body}</icecast>
""")
    return path


def start(command, out=None, cpus="", nofile=0):
    """Starts a command, on the given CPUs (a taskset list; "" leaves it unpinned) and with its descriptor
    limit lowered to nofile when given. Its output goes to the file out (a path), to subprocess.DEVNULL,
    or, with out None, to this script's own."""
    if nofile:
        command = ["prlimit", f"--nofile={nofile}:{nofile}"] + command
    if cpus:
        command = ["taskset", "-c", cpus] + command
    if isinstance(out, str):
        out = open(out, "w")
    return subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT if out is not None else None)


def start_tavlocast(binary, config, port, out, cpus="", nofile=0, seconds=10.0, poll=0.1):
    """Starts the server on its configuration, output to the file out, and waits until it listens on
    port; ends the script when it does not in time."""
    server = start([binary, "-c", config], out, cpus, nofile)
    if not wait_port(port, seconds, poll):
        stop(server, 0)
        raise SystemExit(f"the server on port {port} did not start (see {getattr(out, 'name', out)})")
    return server


def serve(binary, root, port, body="", out_name="server.out", cpus="", poll=0.1, **config):
    """write_config and start_tavlocast in one: the server in its tree at root, its output in root/out_name.
    Returns the process and the output's path."""
    out = os.path.join(root, out_name)
    return start_tavlocast(binary, write_config(root, port, body, **config), port, out, cpus, poll=poll), out


def encoder_command(port, mount, seconds=None, password="hackme", source=SINE, codec="libmp3lame",
                    bitrate="128k", content_type="audio/mpeg", container="mp3"):
    """ffmpeg pushing a generated signal (a 440 Hz sine by default) in real time to a mount, as a
    128 kbit/s MP3 stream unless told otherwise; for seconds, or until stopped."""
    duration = ["-t", str(seconds)] if seconds else []
    return (["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i", source]
            + duration + ["-c:a", codec, "-b:a", bitrate, "-content_type", content_type, "-f", container,
                          f"icecast://source:{password}@127.0.0.1:{port}{mount}"])


def stop(proc, grace=10.0):
    """Ends a process and reaps it: SIGTERM, then SIGKILL after grace seconds; grace 0 kills at once."""
    stop_all([proc], grace)


def stop_all(procs, grace=10.0):
    """Ends processes, the last started first, all signalled before any is waited for (see stop)."""
    running = [p for p in reversed(procs) if p is not None and p.poll() is None]
    for p in running:
        if grace:
            p.terminate()
        else:
            p.kill()
    for p in running:
        try:
            p.wait(grace or None)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
