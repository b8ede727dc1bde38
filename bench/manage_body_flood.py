#!/usr/bin/env python3
"""Manage requests with large bodies: N clients POST /<mount>/manage with a body of SIZE bytes at once.

An encoder connection is opened first (the mount must be live for the request to reach its credentials
check) and kept for the run. Each client sends the head and then its whole body as fast as the server takes
it, with the given credentials or none, and keeps its connection until the server closes it or the run
ends. Reports the server's VmRSS before, at the peak (sampled every 20 ms) and after every client has gone,
and the answers the clients got.

    bench/manage_body_flood.py --port 8000 --pid PID --mount /live --source source:hackme \
        --count 50 --size 10485760 [--credentials source:hackme] [--hold 5]
"""
import argparse
import base64
import collections
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from tavlserver import rss_kb  # noqa: E402


def basic(credentials):
    return "Authorization: Basic " + base64.b64encode(credentials.encode()).decode() + "\r\n"


def client(port, head, body, hold, answers, lock):
    status = "none"
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=hold + 15)
        s.sendall(head)
        try:
            s.sendall(body)
        except OSError:
            pass  # the server answered and closed before taking the whole body
        s.settimeout(hold)
        data = b""
        try:
            while b"\r\n" not in data:
                piece = s.recv(4096)
                if not piece:
                    break
                data += piece
        except OSError:
            pass
        if data.startswith(b"HTTP/1.1 "):
            status = data.split(b" ")[1].decode()
        # Stay connected for the rest of the run, as the clients do.
        end = time.monotonic() + hold
        try:
            while time.monotonic() < end:
                if not s.recv(65536):
                    break
        except OSError:
            pass
        s.close()
    except OSError as error:
        status = type(error).__name__
    with lock:
        answers[status] += 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--mount", default="/live")
    parser.add_argument("--source", required=True, help="the mount's source credentials, user:password")
    parser.add_argument("--count", type=int, default=50)
    parser.add_argument("--size", type=int, default=10485760)
    parser.add_argument("--credentials", default="")
    parser.add_argument("--hold", type=float, default=5.0)
    args = parser.parse_args()

    encoder = socket.create_connection(("127.0.0.1", args.port), timeout=5)
    encoder.sendall(f"SOURCE {args.mount} HTTP/1.0\r\n{basic(args.source)}Content-Type: audio/mpeg\r\n\r\n".encode())
    answer = encoder.recv(4096)
    if not answer.startswith(b"HTTP/1.1 200"):
        raise SystemExit(f"the encoder was not admitted: {answer[:80]!r}")

    auth = basic(args.credentials) if args.credentials else ""
    head = (f"POST {args.mount}/manage HTTP/1.1\r\nHost: x\r\n{auth}"
            f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {args.size}\r\n\r\n").encode()
    body = b"action=nothing&pad=" + b"x" * (args.size - 19)

    time.sleep(0.5)
    before = rss_kb(args.pid)
    answers = collections.Counter()
    lock = threading.Lock()
    threads = [threading.Thread(target=client, args=(args.port, head, body, args.hold, answers, lock))
               for _ in range(args.count)]
    peak = before
    start = time.monotonic()
    for thread in threads:
        thread.start()
    while any(thread.is_alive() for thread in threads):
        peak = max(peak, rss_kb(args.pid))
        time.sleep(0.02)
    flood_seconds = time.monotonic() - start
    time.sleep(3)
    after = rss_kb(args.pid)
    encoder.close()
    print(f"clients {args.count} x {args.size} bytes, credentials {'given' if auth else 'none'}: "
          f"answers {dict(answers)}, {flood_seconds:.1f} s")
    print(f"VmRSS kB: before {before}, peak {peak} (+{peak - before}), after {after} (+{after - before})")


if __name__ == "__main__":
    main()
