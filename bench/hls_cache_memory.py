#!/usr/bin/env python3
"""Memory under floods of HLS listener ids and under big origin objects, on loopback.

An origin Tavlocast (/live fed by ffmpeg, HLS on) and an edge relaying it as /radio with "hls-relay".
Prints the resident set (VmRSS) of the server concerned before, at the peak and after each step:

  1. one address asks the origin for --flood new listener ids: how many are admitted (200) and refused (429);
  2. --flood new ids spread over --addresses addresses (127.0.1.1 ...), so that --flood records are made;
     then the records expire (45 s) and their memory is handed back; the flood is run --rounds times;
  3. a player that reads 20 KB/s asks the edge for a 2 GB segment (a sparse file in the origin's web root),
     which the origin sends as fast as the edge takes it, for --slow-seconds;
  4. the same with a --big-mb MiB segment, within what one cached object may take.

    bench/hls_cache_memory.py [--binary build/src/tavlocast] [--flood 10000] [--addresses 160] [--rounds 2]
                              [--big-mb 60] [--slow-seconds 20] [--steps 1234] [--keep DIR]
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import tavlserver  # noqa: E402
from tavlserver import free_port  # noqa: E402


def rss_mb(pid):
    return tavlserver.rss_kb(pid) / 1024.0


def get(port, path, source="127.0.0.1", timeout=10):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.0\r\nUser-Agent: flood\r\n\r\n".encode())
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(errors="replace"), body


def listeners(port, mount):
    _, body = get(port, "/status-json.xsl")
    try:
        sources = json.loads(body)["icestats"]["source"]
    except (ValueError, KeyError):
        return -1
    if isinstance(sources, dict):
        sources = [sources]
    for source in sources:
        if source.get("listenurl", "").endswith(mount):
            return source.get("listeners", 0)
    return 0


def config(root, port, extra):
    return tavlserver.write_config(root, port, "<emulation><icecast-status-page>1</icecast-status-page></emulation>"
                                   + extra, templates=True, subdirs=("conf",), name="conf/tavlocast.xml")


def flood(port, count, addresses, first_id):
    """count new ids from the given addresses, 8 threads; returns the status counts."""
    statuses = {}
    lock = threading.Lock()
    next_index = [0]

    def worker():
        while True:
            with lock:
                i = next_index[0]
                next_index[0] += 1
            if i >= count:
                return
            try:
                status, _ = get(port, f"/live/hls.m3u8?lsid={first_id + i}", addresses[i % len(addresses)])
            except OSError as e:
                status = type(e).__name__
            with lock:
                statuses[status] = statuses.get(status, 0) + 1

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="")
    parser.add_argument("--flood", type=int, default=10000)
    parser.add_argument("--addresses", type=int, default=160)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--big-mb", type=int, default=60)
    parser.add_argument("--slow-seconds", type=int, default=20)
    parser.add_argument("--steps", default="1234", help="the steps to run")
    parser.add_argument("--keep", default="")
    args = parser.parse_args()
    binary = tavlserver.find_tavlocast(args.binary)
    if not binary:
        raise SystemExit("build first")
    work = args.keep or tempfile.mkdtemp(prefix="hls-cache-memory.")
    procs = []
    try:
        origin_port, edge_port = free_port(), free_port()
        origin_conf = config(os.path.join(work, "origin"), origin_port,
                             "<mount type=\"normal\"><mount-name>/live</mount-name><username>source</username>"
                             "<password>hackme</password><hls><enabled>1</enabled><segment-size>32kb</segment-size>"
                             "</hls></mount>")
        edge_conf = config(os.path.join(work, "edge"), edge_port,
                           "<mount type=\"normal\"><mount-name>/radio</mount-name></mount><relay><local-mount>/radio"
                           f"</local-mount><url>http://127.0.0.1:{origin_port}/live</url><hls-relay>1</hls-relay>"
                           "</relay>")
        out = open(os.path.join(work, "servers.out"), "w")
        origin = tavlserver.start_tavlocast(binary, origin_conf, origin_port, out)
        procs.append(origin)
        procs.append(tavlserver.start(tavlserver.encoder_command(origin_port, "/live"), subprocess.DEVNULL))
        segments = os.path.join(work, "origin/webroot/hls/live")
        end = time.time() + 30
        while time.time() < end and not (os.path.isdir(segments) and len(os.listdir(segments)) >= 2):
            time.sleep(0.2)
        edge = tavlserver.start_tavlocast(binary, edge_conf, edge_port, out)
        procs.append(edge)
        time.sleep(2)

        print(f"origin at start: {rss_mb(origin.pid):.1f} MB")
        if "1" in args.steps:
            before = rss_mb(origin.pid)
            statuses = flood(origin_port, args.flood, ["127.0.0.1"], 1_000_000)
            print(f"1. {args.flood} new ids from one address: {statuses}; listeners {listeners(origin_port, '/live')}; "
                  f"RSS {before:.1f} -> {rss_mb(origin.pid):.1f} MB")
            end = time.time() + 90
            while time.time() < end and listeners(origin_port, "/live") > 1:
                time.sleep(1)
            time.sleep(7)
            print(f"   after expiry: RSS {rss_mb(origin.pid):.1f} MB")
        addresses = [f"127.0.{1 + i // 250}.{1 + i % 250}" for i in range(args.addresses)]
        for round_number in range(args.rounds if "2" in args.steps else 0):
            before = rss_mb(origin.pid)
            peak = [before]
            stop = threading.Event()

            def sample():
                while not stop.is_set():
                    peak[0] = max(peak[0], rss_mb(origin.pid))
                    time.sleep(0.05)

            sampler = threading.Thread(target=sample)
            sampler.start()
            started = time.time()
            statuses = flood(origin_port, args.flood, addresses, 2_000_000 + round_number * args.flood)
            flood_seconds = time.time() - started
            held = listeners(origin_port, "/live")
            stop.set()
            sampler.join()
            peak[0] = max(peak[0], rss_mb(origin.pid))
            end = time.time() + 90
            # The edge's relay stays a listener of the origin.
            while time.time() < end and listeners(origin_port, "/live") > 1:
                time.sleep(1)
            time.sleep(7)
            print(f"2.{round_number + 1} {args.flood} new ids from {len(addresses)} addresses in {flood_seconds:.1f} s: "
                  f"{statuses}; listeners {held}; RSS before {before:.1f}, peak {peak[0]:.1f} "
                  f"({(peak[0] - before) * 1024 / max(1, held):.1f} KB per record), after expiry "
                  f"{rss_mb(origin.pid):.1f} MB")

        cache = os.path.join(work, "edge/proxycache")

        def slow_player(name, size):
            """A player reading 20 KB/s for --slow-seconds while the origin serves size bytes at full speed."""
            path = os.path.join(segments, name)
            with open(path, "wb") as f:
                if size >= 1 << 30:
                    f.truncate(size)
                else:
                    f.write(os.urandom(size))
            before = rss_mb(edge.pid)
            peak = before
            on_disk = 0
            s = socket.create_connection(("127.0.0.1", edge_port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            s.settimeout(5)
            s.sendall(f"GET /hls/radio/{name} HTTP/1.0\r\n\r\n".encode())
            received = b""
            end = time.time() + args.slow_seconds
            try:
                while time.time() < end:
                    chunk = s.recv(2048)
                    if not chunk:
                        break
                    if len(received) < 512:
                        received += chunk
                    peak = max(peak, rss_mb(edge.pid))
                    on_disk = max(on_disk, sum(os.path.getsize(os.path.join(cache, n)) for n in os.listdir(cache)))
                    time.sleep(0.1)
            except OSError:
                pass
            s.close()
            time.sleep(2)
            os.remove(path)
            status = received.split(b"\r\n")[0].decode(errors="replace")
            return status, before, peak, rss_mb(edge.pid), on_disk / 1048576

        if "3" in args.steps:
            status, before, peak, after, disk = slow_player("huge_segment.mp3", 2 << 30)
            print(f"3. 2 GB segment, player at 20 KB/s for {args.slow_seconds} s: {status!r}; edge RSS before "
                  f"{before:.1f}, peak {peak:.1f}, after {after:.1f} MB; at most {disk:.1f} MiB in the cache directory")
        if "4" in args.steps:
            status, before, peak, after, disk = slow_player("big_segment.mp3", args.big_mb << 20)
            print(f"4. {args.big_mb} MiB segment, player at 20 KB/s for {args.slow_seconds} s: {status!r}; edge RSS "
                  f"before {before:.1f}, peak {peak:.1f}, after {after:.1f} MB; at most {disk:.1f} MiB in the cache "
                  "directory")
    finally:
        tavlserver.stop_all(procs, 10)
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
