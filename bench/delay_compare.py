#!/usr/bin/env python3
"""The delay a frame takes from the encoder to a listener, directly and through one relay hop, Tavlocast
beside Debian's icecast2.

An encoder of this script pushes synthetic 128 kbit/s MP3 frames (MPEG-1 Layer III, 44.1 kHz, silent)
in real time, by PUT, into /live of an origin; each frame carries a counter in its payload ("TVDL" and
eight digits), so a frame is found by its own bytes wherever it ends up. One listener reads /live of the
origin, another /live of an edge that relays the origin's /live (Tavlocast relaying Tavlocast, icecast2
relaying icecast2). The delay of a frame is the time from the encoder's send of it to the listener's
receipt of its counter, on one monotonic clock; frames sent before the listeners started, and in the
first seconds after (the burst a new listener gets), are left out.

Each round runs both servers, one after the other (the first alternates), each on fresh processes; the
table shows each path's median and p99 delay per round, the median of those over rounds and their
spread, and the frames matched of those sent.

    bench/delay_compare.py [--binary build/src/tavlocast] [--seconds 30] [--rounds 1]
        [--servers "tavlocast icecast2"] [--server-cpus 4-5] [--load-cpus 6-7]
"""
import argparse
import base64
import os
import pwd
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import tavlserver  # noqa: E402

FRAME_SECONDS = 1152 / 44100
FRAME_BYTES = 417  # 144 * 128000 / 44100, without padding
# MPEG-1 Layer III, no CRC, 128 kbit/s, 44.1 kHz, no padding, stereo.
FRAME_HEADER = bytes([0xFF, 0xFB, 0x90, 0x00])
MARK = b"TVDL"
# The counter sits after the header and the 32 bytes of side information (all zero: an empty frame).
MARK_AT = 4 + 32
WARM_SECONDS = 3.0
# The listeners read on this long after the last frame counted, so that its delay is seen too.
TAIL_SECONDS = 3.0
PASSWORD = "bench-source"


def frame(counter):
    body = bytearray(FRAME_BYTES)
    body[0:4] = FRAME_HEADER
    body[MARK_AT:MARK_AT + 12] = MARK + b"%08d" % counter
    return bytes(body)


def read_head(sock, deadline):
    head = b""
    while b"\r\n\r\n" not in head:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        chunk = sock.recv(4096)
        if not chunk:
            raise OSError("closed before the answer's head")
        head += chunk
        if len(head) > 16384:
            raise OSError("answer head too long")
    return head.split(b"\r\n\r\n", 1)


class Encoder(threading.Thread):
    """PUTs frames to the mount in real time; sent[counter] is the monotonic time each left."""

    def __init__(self, port, stop):
        super().__init__(daemon=True)
        self.port = port
        self.stop = stop
        self.sent = {}
        self.error = None

    def run(self):
        try:
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            auth = base64.b64encode(f"source:{PASSWORD}".encode()).decode()
            sock.sendall((f"PUT /live HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nAuthorization: Basic {auth}\r\n"
                          "Content-Type: audio/mpeg\r\nIce-Public: 0\r\nExpect: 100-continue\r\n\r\n").encode())
            head, _ = read_head(sock, time.monotonic() + 5)
            if b" 100 " not in head.split(b"\r\n", 1)[0] and b" 200 " not in head.split(b"\r\n", 1)[0]:
                raise OSError(f"the source was refused: {head[:80]!r}")
            sock.settimeout(5)
            start = time.monotonic()
            counter = 0
            while not self.stop.is_set():
                due = start + counter * FRAME_SECONDS
                pause = due - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
                sock.sendall(frame(counter))
                self.sent[counter] = time.monotonic()
                counter += 1
            sock.close()
        except OSError as e:
            self.error = e


class Listener(threading.Thread):
    """Reads a mount; received[counter] is the monotonic time the frame's counter arrived."""

    def __init__(self, port, stop):
        super().__init__(daemon=True)
        self.port = port
        self.stop = stop
        self.received = {}
        self.started = None
        self.error = None

    def run(self):
        try:
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            self.started = time.monotonic()
            sock.sendall(f"GET /live HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n\r\n".encode())
            head, data = read_head(sock, time.monotonic() + 5)
            if b" 200 " not in head.split(b"\r\n", 1)[0]:
                raise OSError(f"the listener was refused: {head[:80]!r}")
            sock.settimeout(1)
            pending = data
            while not self.stop.is_set():
                now = time.monotonic()
                self.scan(pending, now)
                # A mark cut by the end of a read is found again with the next one.
                pending = pending[-11:]
                try:
                    chunk = sock.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    raise OSError("the server closed the stream")
                pending += chunk
            sock.close()
        except OSError as e:
            self.error = e

    def scan(self, data, now):
        at = data.find(MARK)
        while at >= 0 and at + 12 <= len(data):
            digits = data[at + 4:at + 12]
            if digits.isdigit():
                self.received.setdefault(int(digits), now)
            at = data.find(MARK, at + 4)


def wait_stream(port, seconds=20.0):
    """Waits until /live on the port answers 200 with audio."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as sock:
                sock.sendall(f"GET /live HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
                head, data = read_head(sock, time.monotonic() + 1)
                if b" 200 " in head.split(b"\r\n", 1)[0]:
                    sock.settimeout(1)
                    if data or sock.recv(1024):
                        return True
        except OSError:
            pass
        time.sleep(0.25)
    return False


def tavlocast_pair(args, root):
    """An origin with /live and an edge relaying it; returns their processes and ports."""
    origin_port, edge_port = tavlserver.free_port(), tavlserver.free_port()
    mount = (f"<mount type=\"normal\"><mount-name>/live</mount-name><username>source</username>"
             f"<password>{PASSWORD}</password></mount>")
    origin = tavlserver.start_tavlocast(
        args.binary, tavlserver.write_config(os.path.join(root, "origin"), origin_port, mount), origin_port,
        os.path.join(root, "origin.out"), args.server_cpus)
    relay = (f"<relay><server>127.0.0.1</server><port>{origin_port}</port><mount>/live</mount>"
             f"<local-mount>/live</local-mount></relay>")
    edge = tavlserver.start_tavlocast(
        args.binary, tavlserver.write_config(os.path.join(root, "edge"), edge_port, relay), edge_port,
        os.path.join(root, "edge.out"), args.server_cpus)
    return [origin, edge], origin_port, edge_port


def icecast2_config(folder, port, relay_port=None):
    os.makedirs(os.path.join(folder, "log"), exist_ok=True)
    relay = (f"<relay><server>127.0.0.1</server><port>{relay_port}</port><mount>/live</mount>"
             f"<local-mount>/live</local-mount><on-demand>0</on-demand></relay>" if relay_port else "")
    path = os.path.join(folder, "server.xml")
    with open(path, "w") as f:
        f.write(f"""<icecast>
  <location>bench</location><admin>bench@localhost</admin><hostname>127.0.0.1</hostname>
  <limits><clients>100</clients><sources>4</sources><burst-on-connect>1</burst-on-connect>
    <burst-size>65535</burst-size><queue-size>524288</queue-size><source-timeout>10</source-timeout></limits>
  <authentication><source-password>{PASSWORD}</source-password><relay-password>bench-relay</relay-password>
    <admin-user>admin</admin-user><admin-password>bench-admin-pw</admin-password></authentication>
  <listen-socket><port>{port}</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <mount type="normal"><mount-name>/live</mount-name><username>source</username><password>{PASSWORD}</password></mount>
  {relay}
  <paths><basedir>/usr/share/icecast2</basedir><logdir>{folder}/log</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot></security>
</icecast>
""")
    return path


def icecast2_pair(args, root):
    """The same with icecast2, run as its own user (it refuses root)."""
    origin_port, edge_port = tavlserver.free_port(), tavlserver.free_port()
    procs = []
    for name, port, upstream in (("ic-origin", origin_port, None), ("ic-edge", edge_port, origin_port)):
        folder = os.path.join(root, name)
        config = icecast2_config(folder, port, upstream)
        command = ["icecast2", "-c", config]
        if os.getuid() == 0:
            user = pwd.getpwnam("icecast2")
            for base, dirs, files in os.walk(folder):
                for entry in [base] + [os.path.join(base, n) for n in dirs + files]:
                    os.chown(entry, user.pw_uid, user.pw_gid)
            command = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--init-groups"] + command
        procs.append(tavlserver.start(command, os.path.join(root, name + ".out"), args.server_cpus))
        if not tavlserver.wait_port(port):
            tavlserver.stop_all(procs, 0)
            raise SystemExit(f"icecast2 on port {port} did not start (see {root}/{name}.out)")
    return procs, origin_port, edge_port


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))] if values else float("nan")


def run_one(args, server, root):
    """One server: origin and edge, the encoder, both listeners; each path's delays in ms."""
    os.makedirs(root)
    os.chmod(root, 0o755)
    procs, origin_port, edge_port = (tavlocast_pair if server == "tavlocast" else icecast2_pair)(args, root)
    stop_encoder, stop_listeners = threading.Event(), threading.Event()
    encoder = Encoder(origin_port, stop_encoder)
    listeners = {}
    try:
        encoder.start()
        if not wait_stream(edge_port):
            print(f"  {server}: the edge never streamed (see {root})")
            return None
        listeners = {"direct": Listener(origin_port, stop_listeners), "relay hop": Listener(edge_port, stop_listeners)}
        for listener in listeners.values():
            listener.start()
        time.sleep(WARM_SECONDS + args.seconds + TAIL_SECONDS)
    finally:
        # The listeners first: the end of the source ends their streams.
        stop_listeners.set()
        for listener in listeners.values():
            listener.join(5)
        stop_encoder.set()
        encoder.join(5)
        tavlserver.stop_all(procs)
    if encoder.error:
        print(f"  {server}: encoder: {encoder.error}")
    results = {}
    for path, listener in listeners.items():
        if listener.error:
            print(f"  {server} {path}: listener: {listener.error}")
        begin = (listener.started or 0) + WARM_SECONDS
        counted = {c: t for c, t in encoder.sent.items() if t >= begin and t < begin + args.seconds}
        delays = [(listener.received[c] - t) * 1000 for c, t in counted.items() if c in listener.received]
        results[path] = (delays, len(counted))
        print(f"  {server} {path}: {len(delays)} of {len(counted)} frames matched, delay median "
              f"{statistics.median(delays) if delays else float('nan'):.0f} ms, p99 {percentile(delays, 0.99):.0f} ms,"
              f" max {max(delays) if delays else float('nan'):.0f} ms")
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default="")
    parser.add_argument("--seconds", type=float, default=30.0, help="measured seconds per run")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--servers", default="tavlocast icecast2")
    parser.add_argument("--server-cpus", default="", help="taskset CPU list of the servers")
    parser.add_argument("--load-cpus", default="", help="CPU list of this script (encoder and listeners)")
    parser.add_argument("--keep", default="", help="keep configs and logs in this folder")
    args = parser.parse_args()
    args.binary = tavlserver.find_tavlocast(args.binary)
    servers = args.servers.split()
    if "tavlocast" in servers and not args.binary:
        raise SystemExit("build first: make build")
    if "icecast2" in servers and not shutil.which("icecast2"):
        raise SystemExit("icecast2 is needed (apt-get install icecast2)")
    if args.load_cpus:
        os.sched_setaffinity(0, {int(c) for part in args.load_cpus.split(",")
                                 for c in (range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))})
    work = args.keep or tempfile.mkdtemp(prefix="delay-compare-")
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)
    print(f"load average {os.getloadavg()[0]:.2f}; server CPUs {args.server_cpus or 'all'}, "
          f"load CPUs {args.load_cpus or 'all'}; {args.seconds:.0f} s per run")
    figures = {}  # (server, path) -> [(median, p99, matched, sent)] per round
    try:
        for round_number in range(1, args.rounds + 1):
            print(f"round {round_number} of {args.rounds}")
            for server in (servers if round_number % 2 else servers[::-1]):
                results = run_one(args, server, os.path.join(work, f"{server}-{round_number}"))
                for path, (delays, sent) in (results or {}).items():
                    if delays:
                        figures.setdefault((server, path), []).append(
                            (statistics.median(delays), percentile(delays, 0.99), len(delays), sent))
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    print()
    print(f"{'server':<10} {'path':<10} {'median ms':>10} {'p99 ms':>8}   {'medians per round':<26} frames matched")
    for (server, path), rows in figures.items():
        medians = [r[0] for r in rows]
        p99s = [r[1] for r in rows]
        spread = f"{min(medians):.0f} to {max(medians):.0f}" if len(rows) > 1 else ""
        print(f"{server:<10} {path:<10} {statistics.median(medians):>10.0f} {statistics.median(p99s):>8.0f}   "
              f"{' '.join(f'{m:.0f}' for m in medians):<14} {spread:<11} "
              f"{sum(r[2] for r in rows)} of {sum(r[3] for r in rows)}")


if __name__ == "__main__":
    sys.exit(main())
