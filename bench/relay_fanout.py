#!/usr/bin/env python3
"""Relay benchmark against the built binary on loopback.

1. One relay feeding N listeners against an encoder-fed mount of the same server, in one run: the
   server's CPU seconds per listener-second while N listeners read the relayed mount, then while N
   read the encoder-fed mount, in two alternating rounds (the first round of a process pays for its
   warm-up, and a loaded machine moves single figures), once both rings are full.
2. 200 relays of one upstream: the time from the relay server's start until all of them logged
   "Relay connected to", and the same from its "Listening on" line (process start left out).

Usage: bench/relay_fanout.py [build dir] [listeners] [seconds]
"""
import os, selectors, shutil, socket, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import tavlserver  # noqa: E402
from tavlserver import cpu_seconds, free_port  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else "build"
listeners = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
binary = os.path.join(build, "src", "tavlocast")
root = tempfile.mkdtemp(prefix="tavl-relay-bench-")
children = []


def mount(name):
    return (f"<mount type=\"normal\"><mount-name>{name}</mount-name><username>source</username>"
            f"<password>hackme</password></mount>")


def start_server(name, port, extra):
    p, out = tavlserver.serve(binary, os.path.join(root, name), port, extra, "stdout", poll=0.05, clients=-1,
                              source_password="hackme", subdirs=("webroot/hls", "webroot/art"))
    children.append(p)
    return p, out


def encoder(port, path, secs):
    children.append(tavlserver.start(tavlserver.encoder_command(port, path, secs)))


def load(port, path, count, secs, pid):
    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(f"GET {path} HTTP/1.0\r\nHost: x\r\n\r\n".encode())
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        socks.append(s)
    # Let every listener get past its start, then measure.
    time.sleep(2)
    start_cpu, start, received = cpu_seconds(pid), time.time(), 0
    while time.time() - start < secs:
        for key, _ in sel.select(0.5):
            try:
                data = key.fileobj.recv(65536)
                received += len(data)
            except BlockingIOError:
                pass
    elapsed, used = time.time() - start, cpu_seconds(pid) - start_cpu
    for s in socks:
        s.close()
    return used / (count * elapsed), received / count / elapsed, used / max(received, 1) * 1e12


try:
    origin_port, relay_port = free_port(), free_port()
    start_server("origin", origin_port, mount("/live"))
    encoder(origin_port, "/live", 3 * seconds + 60)
    time.sleep(2)
    relay, relay_out = start_server("relay", relay_port, mount("/direct") +
                                    f"<relay><local-mount>/relayed</local-mount><url>http://127.0.0.1:{origin_port}/live</url></relay>")
    encoder(relay_port, "/direct", 5 * seconds + 60)
    # Both rings full (128000 bytes at 16 kB/s), so every listener starts with the same burst.
    time.sleep(10)
    totals = {"/relayed": [], "/direct": []}
    for path in ("/relayed", "/direct", "/relayed", "/direct"):
        per, rate, per_mb = load(relay_port, path, listeners, seconds, relay.pid)
        totals[path].append(per)
        print(f"{path}: {listeners} listeners, {per * 1e6:.2f} us CPU per listener-second, "
              f"{rate / 1000:.1f} kB/s per listener, {per_mb:.0f} us CPU per MB sent", flush=True)
        time.sleep(2)
    for path, values in totals.items():
        print(f"{path}: mean {sum(values) / len(values) * 1e6:.2f} us CPU per listener-second")

    many_port = free_port()
    relays = "".join(f"<relay><local-mount>/r{i}</local-mount><url>http://127.0.0.1:{origin_port}/live</url></relay>"
                     for i in range(200))
    t0 = time.time()
    many, many_out = start_server("many", many_port, relays)
    deadline = t0 + 30
    connected = 0
    listening = None
    while time.time() < deadline:
        text = open(many_out).read()
        if listening is None and "Listening on" in text:
            listening = time.time()
        connected = text.count("Relay connected to")
        if connected >= 200:
            break
        time.sleep(0.005)
    done = time.time()
    since_listening = f"{done - listening:.3f} s" if listening is not None else "unknown"
    print(f"200 relays of one upstream: {connected} connected {done - t0:.3f} s after the start "
          f"(process start included), {since_listening} after its listening line")
finally:
    tavlserver.stop_all(children, 10)
    shutil.rmtree(root, ignore_errors=True)
