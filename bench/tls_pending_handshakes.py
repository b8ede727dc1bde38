#!/usr/bin/env python3
"""Stalled TLS handshakes: N connections to a TLS listen socket that stop before finishing the handshake.

Modes: "silent" sends nothing; "partial" sends half of a ClientHello; "hello" sends a whole ClientHello and
then stops (the server has built its TLS stream and answered). Reports the server's VmRSS before, with all
connections pending, and after they were closed by the server's 5-second handshake limit.

    bench/tls_pending_handshakes.py --port 8443 --pid PID --count 2000 --mode silent
"""
import argparse
import os
import socket
import ssl
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from tavlserver import rss_kb  # noqa: E402


def client_hello():
    """The ClientHello bytes Python's TLS client sends (through memory BIOs)."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--mode", choices=["silent", "partial", "hello"], default="silent")
    args = parser.parse_args()

    hello = client_hello()
    payload = {"silent": b"", "partial": hello[: len(hello) // 2], "hello": hello}[args.mode]
    before = rss_kb(args.pid)
    sockets = []
    for _ in range(args.count):
        s = socket.create_connection(("127.0.0.1", args.port))
        if payload:
            s.sendall(payload)
        sockets.append(s)
    time.sleep(1.5)
    pending = rss_kb(args.pid)
    time.sleep(6)  # the server's handshake limit is 5 s
    closed = rss_kb(args.pid)
    for s in sockets:
        s.close()
    time.sleep(1)
    after = rss_kb(args.pid)
    print(f"mode {args.mode}: {args.count} stalled handshakes ({len(payload)} bytes sent each)")
    print(f"VmRSS before {before} KB, pending {pending} KB (+{(pending - before) / args.count:.1f} KB each), "
          f"after the server closed them {closed} KB, after the clients closed {after} KB")


if __name__ == "__main__":
    main()
