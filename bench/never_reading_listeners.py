#!/usr/bin/env python3
"""Players that never read: N listeners connect to a running mount, send their request and never read.

Reports /proc/net/sockstat (TCP memory, in pages) before, at the peak and after, and when the server closed
each listener (its access-log line, user agent "never-reads"), relative to the listener's start.

    bench/never_reading_listeners.py --port 8000 --mount /stream --count 1000 --seconds 60 \
        --access-log log/access.log [--readers 5]
"""
import argparse
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from tavlserver import tcp_sockstat as sockstat  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mount", default="/stream")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--access-log", required=True)
    parser.add_argument("--readers", type=int, default=5)
    args = parser.parse_args()

    page_kb = os.sysconf("SC_PAGE_SIZE") // 1024
    start_lines = open(args.access_log, errors="replace").read().count('"never-reads"') \
        if os.path.exists(args.access_log) else 0
    before = sockstat()
    request = f"GET {args.mount} HTTP/1.1\r\nHost: x\r\nUser-Agent: never-reads\r\n\r\n".encode()
    sleepers = []
    for _ in range(args.count):
        s = socket.create_connection(("127.0.0.1", args.port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(request)
        sleepers.append(s)
    readers = []
    for _ in range(args.readers):
        r = socket.create_connection(("127.0.0.1", args.port))
        r.sendall(f"GET {args.mount} HTTP/1.1\r\nHost: x\r\nUser-Agent: reads\r\n\r\n".encode())
        r.setblocking(False)
        readers.append([r, 0])
    started = time.monotonic()
    peak = {}
    closed_at = []
    seen = start_lines
    while time.monotonic() - started < args.seconds:
        for entry in readers:
            try:
                while True:
                    data = entry[0].recv(65536)
                    if not data:
                        break
                    entry[1] += len(data)
            except BlockingIOError:
                pass
        now = sockstat()
        if now.get("mem", 0) > peak.get("mem", 0):
            peak = now
        if os.path.exists(args.access_log):
            count = open(args.access_log, errors="replace").read().count('"never-reads"')
            for _ in range(count - seen):
                closed_at.append(time.monotonic() - started)
            seen = count
        time.sleep(0.5)
    elapsed = time.monotonic() - started
    for s in sleepers:
        s.close()
    for r, _ in readers:
        r.close()
    time.sleep(2)
    after = sockstat()
    print(f"listeners: {args.count} never reading, {args.readers} reading, {elapsed:.0f} s")
    print(f"TCP sockstat before: inuse {before.get('inuse')} mem {before.get('mem')} pages "
          f"({before.get('mem', 0) * page_kb} KB)")
    print(f"TCP sockstat peak:   inuse {peak.get('inuse')} mem {peak.get('mem')} pages "
          f"({peak.get('mem', 0) * page_kb} KB)")
    print(f"TCP sockstat after:  inuse {after.get('inuse')} mem {after.get('mem')} pages "
          f"({after.get('mem', 0) * page_kb} KB)")
    if closed_at:
        print(f"closed by the server: {len(closed_at)}; first at {min(closed_at):.1f} s, "
              f"last at {max(closed_at):.1f} s (logs flush every 5 s)")
    else:
        print("closed by the server: none")
    for i, (_, total) in enumerate(readers):
        print(f"reader {i}: {total * 8 / elapsed / 1000:.1f} kbit/s")


if __name__ == "__main__":
    main()
