#!/usr/bin/env python3
"""An edge at its descriptor limit: the edge (RLIMIT_NOFILE lowered with prlimit) relays a file mount of an
origin; N listeners connect to the relayed mount at once; then the origin restarts and the edge's relay must
reconnect. Reports how the listeners were answered, whether the relay came back, and the edge's log lines
about descriptors.

    bench/descriptor_limit.py [--binary build/src/tavlocast] [--limit 600] [--listeners 800] [--keep]
"""
import argparse
import os
import select
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import tavlserver  # noqa: E402
from tavlserver import free_port, wait_port  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/src/tavlocast")
    ap.add_argument("--limit", type=int, default=600)
    ap.add_argument("--listeners", type=int, default=800)
    ap.add_argument("--keep", action="store_true", help="keep the configurations and logs")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="tavl-fdlimit-")
    origin_port, edge_port = free_port(), free_port()
    origin_root, edge_root = os.path.join(work, "origin"), os.path.join(work, "edge")
    origin_conf = tavlserver.write_config(
        origin_root, origin_port, '<mount type="file"><mount-name>/live.mp3</mount-name><bitrate>128</bitrate></mount>')
    # 128 kbit/s MPEG-1 Layer III frames with empty payloads, 20 s.
    frame = b"\xff\xfb\x90\x00" + b"\0" * 413
    with open(os.path.join(origin_root, "webroot", "live.mp3"), "wb") as f:
        f.write(frame * 766)
    edge_conf = tavlserver.write_config(
        edge_root, edge_port,
        "<relay><local-mount>/relay</local-mount><url>http://127.0.0.1:%d/live.mp3</url></relay>" % origin_port)

    origin = tavlserver.start([args.binary, "-c", origin_conf], os.path.join(work, "origin.out"))
    edge = tavlserver.start([args.binary, "-c", edge_conf], os.path.join(work, "edge.out"), nofile=args.limit)
    socks = []
    try:
        assert wait_port(origin_port, poll=0.05) and wait_port(edge_port, poll=0.05), "servers did not start"
        time.sleep(1.5)  # the persistent relay connects

        # Every listener at once; each one's first line, or how it ended, within 10 s.
        pending = {}
        for _ in range(args.listeners):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", edge_port))
            except BlockingIOError:
                pass
            pending[s] = b""
            socks.append(s)
        sent = set()
        results = {}
        end = time.time() + 10
        while pending and time.time() < end:
            want_write = [s for s in pending if s not in sent]
            r, w, _ = select.select(list(pending), want_write, [], 0.2)
            for s in w:
                try:
                    s.send(b"GET /relay HTTP/1.0\r\n\r\n")
                    sent.add(s)
                except OSError as e:
                    results[s] = "error " + e.__class__.__name__
                    del pending[s]
            for s in r:
                if s not in pending:
                    continue
                try:
                    data = s.recv(4096)
                except OSError as e:
                    results[s] = "reset" if isinstance(e, ConnectionResetError) else "error"
                    del pending[s]
                    continue
                if not data:
                    results[s] = "closed without answer"
                    del pending[s]
                    continue
                pending[s] += data
                if b"\r\n" in pending[s]:
                    results[s] = pending[s].split(b"\r\n")[0].decode(errors="replace")
                    del pending[s]
        for s in pending:
            results[s] = "no answer within 10 s"
        counts = {}
        for v in results.values():
            key = "200" if " 200 " in v else v
            counts[key] = counts.get(key, 0) + 1
        print("limit %d, %d listeners at once:" % (args.limit, args.listeners))
        for k, v in sorted(counts.items(), key=lambda kv: -kv[1]):
            print("  %5d  %s" % (v, k))
        playing = [s for s, v in results.items() if " 200 " in v]

        # The origin goes away for 2 s; the edge's relay has to open a new upstream connection.
        origin.kill()
        origin.wait()
        time.sleep(2)
        origin = tavlserver.start([args.binary, "-c", origin_conf], os.path.join(work, "origin2.out"))
        wait_port(origin_port, poll=0.05)
        # Bytes reaching the kept listeners 4 to 12 s after the origin's return tell the relay is back.
        time.sleep(4)
        for s in playing:
            try:
                while s.recv(65536):
                    pass
            except OSError:
                pass
        got = {s: 0 for s in playing}
        end = time.time() + 8
        while time.time() < end:
            r, _, _ = select.select(playing, [], [], 0.2)
            for s in r:
                try:
                    data = s.recv(65536)
                    got[s] += len(data)
                except OSError:
                    pass
        alive = sum(1 for n in got.values() if n > 0)
        print("after the origin's restart: %d of %d kept listeners receive audio again" % (alive, len(playing)))
        with open(os.path.join(work, "edge.out")) as f:
            log = f.read()
        print("edge log: %d lines 'Too many open files', %d 'Relay reconnecting', %d 'Failed to accept'" % (
            log.count("Too many open files"), log.count("Relay reconnecting"), log.count("Failed to accept")))
        for line in log.splitlines():
            if "descriptor" in line:
                print("  " + line)
    finally:
        for s in socks:
            s.close()
        tavlserver.stop_all([origin, edge], 0)
    if args.keep:
        print("logs in", work)
    else:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
