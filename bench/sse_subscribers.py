#!/usr/bin/env python3
"""Metadata event-stream subscribers (GET /<mount>/metadata, Accept: text/event-stream) on one mount.

Starts its own server (the given binary) on a temp tree with one MP3 mount fed by ffmpeg, then runs one
scenario and reports the server's resident set (VmRSS) before, at the peak and after, and the kernel's TCP
memory (/proc/net/sockstat, pages) where it matters:

  share       N subscribers that read; one update whose title has --title-kb KiB.
  never-read  N subscribers that never read (4 KiB receive buffers); --updates updates of --title-kb KiB
              titles, then it waits --seconds and counts the subscribers the server closed.
  burst       N subscribers that read as fast as they can; --rate title updates a second for --seconds;
              counts the subscribers closed and those whose last event is the newest title.

    bench/sse_subscribers.py --binary build/src/tavlocast --scenario share --subscribers 300 --title-kb 1024
    bench/sse_subscribers.py --binary build/src/tavlocast --scenario never-read --subscribers 1000 \
        --updates 10 --title-kb 256 --seconds 30
    bench/sse_subscribers.py --binary build/src/tavlocast --scenario burst --subscribers 300 --rate 1000 --seconds 5
"""
import argparse
import base64
import os
import resource
import selectors
import shutil
import socket
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import tavlserver  # noqa: E402
from tavlserver import cpu_seconds, free_port, rss_kb  # noqa: E402

AUTH = "Basic " + base64.b64encode(b"source:hackme").decode()


def tcp_mem_pages():
    return tavlserver.tcp_sockstat().get("mem", 0)


def established(port):
    """Connections of the server's port in the ESTABLISHED state, seen from the server's end."""
    count = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "01":
                count += 1
    return count


class Sampler:
    """Samples the server's RSS and the TCP memory every 50 ms in a thread of its own."""

    def __init__(self, pid):
        self.pid = pid
        self.rss_peak = rss_kb(pid)
        self.mem_peak = tcp_mem_pages()
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            self.rss_peak = max(self.rss_peak, rss_kb(self.pid))
            self.mem_peak = max(self.mem_peak, tcp_mem_pages())
            time.sleep(0.05)

    def stop(self):
        self.running = False
        self.thread.join()


def subscribe(port, mount, receive_buffer=0):
    s = socket.socket()
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {mount}/metadata HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n".encode())
    s.setblocking(False)
    return s


def post_title(port, mount, title):
    """One multipart POST update; returns the status line."""
    boundary = "benchboundary7d2"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"song\"\r\n\r\n{title}\r\n"
            f"--{boundary}--\r\n").encode()
    head = (f"POST {mount}/metadata HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {AUTH}\r\n"
            f"Content-Type: multipart/form-data; boundary={boundary}\r\nContent-Length: {len(body)}\r\n"
            "Connection: close\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(head + body)
        answer = b""
        while b"\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    return answer.split(b"\r\n", 1)[0].decode(errors="replace")


class Readers:
    """Reads every subscriber as fast as it can; keeps only each one's tail and byte count."""

    def __init__(self, sockets):
        self.selector = selectors.DefaultSelector()
        self.state = {}
        for s in sockets:
            self.selector.register(s, selectors.EVENT_READ)
            self.state[s] = {"bytes": 0, "tail": b"", "closed": False}

    def poll(self, timeout=0.05):
        for key, _ in self.selector.select(timeout):
            s = key.fileobj
            entry = self.state[s]
            try:
                data = s.recv(262144)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                entry["closed"] = True
                self.selector.unregister(s)
                continue
            entry["bytes"] += len(data)
            entry["tail"] = (entry["tail"] + data)[-4096:]

    def read_for(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.poll()


def wait_for_source(port, mount):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.sendall(f"GET {mount}/metadata HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
                if s.recv(64).startswith(b"HTTP/1.1 200"):
                    return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


def report_memory(label, before, peak, after):
    print(f"{label}: before {before} kB, peak {peak} kB (+{peak - before}), after {after} kB (+{after - before})")


def scenario_share(args, port, pid):
    subs = [subscribe(port, args.mount) for _ in range(args.subscribers)]
    readers = Readers(subs)
    readers.read_for(3)
    before = rss_kb(pid)
    sampler = Sampler(pid)
    title = "Share " + "x" * (args.title_kb * 1024)
    print("update:", post_title(port, args.mount, title))
    newest = title[-64:].encode()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not all(newest in e["tail"] for e in readers.state.values()):
        readers.poll()
    got = sum(newest in e["tail"] for e in readers.state.values())
    readers.read_for(5)
    sampler.stop()
    after = rss_kb(pid)
    print(f"subscribers {args.subscribers}, title {args.title_kb} KiB: {got} got the event")
    report_memory("server RSS", before, sampler.rss_peak, after)
    for s in subs:
        s.close()
    time.sleep(2)
    print(f"server RSS once the subscribers left: {rss_kb(pid)} kB")


def scenario_never_read(args, port, pid):
    page_kb = os.sysconf("SC_PAGE_SIZE") // 1024
    mem_before = tcp_mem_pages()
    before = rss_kb(pid)
    subs = [subscribe(port, args.mount, receive_buffer=4096) for _ in range(args.subscribers)]
    time.sleep(2)
    sampler = Sampler(pid)
    started = time.monotonic()
    for i in range(args.updates):
        title = f"Never read {i} " + "y" * (args.title_kb * 1024)
        status = post_title(port, args.mount, title)
        if not status.startswith("HTTP/1.1 200"):
            print("update", i, status)
    sent_at = time.monotonic()
    print(f"{args.updates} updates of {args.title_kb} KiB sent in {sent_at - started:.1f} s")
    # The server's open subscriber connections; the encoder's stays.
    open_before = established(port)
    first_close = None
    while time.monotonic() - started < args.seconds:
        now_open = established(port)
        if first_close is None and now_open < open_before:
            first_close = time.monotonic() - sent_at
        if now_open <= open_before - args.subscribers:
            break
        time.sleep(0.1)
    all_closed = time.monotonic() - sent_at
    closed = open_before - established(port)
    when = "" if first_close is None else f"; first {first_close:.1f} s, last {all_closed:.1f} s after the last update"
    time.sleep(1)
    sampler.stop()
    mem_held = tcp_mem_pages()
    rss_held = rss_kb(pid)
    # What the kernel keeps of the closed connections while their clients stay.
    for _ in range(int(args.hold / 5)):
        time.sleep(5)
        print(f"  {time.monotonic() - sent_at:.0f} s: kernel TCP memory {tcp_mem_pages() * page_kb} kB")
    for s in subs:
        s.close()
    time.sleep(2)
    print(f"subscribers {args.subscribers} never reading; closed by the server: {closed}{when}")
    report_memory("server RSS", before, sampler.rss_peak, rss_held)
    report_memory("kernel TCP memory (after: the clients still connected)", mem_before * page_kb,
                  sampler.mem_peak * page_kb, mem_held * page_kb)
    print(f"after the clients left: RSS {rss_kb(pid)} kB, TCP memory {tcp_mem_pages() * page_kb} kB")


def scenario_burst(args, port, pid):
    subs = [subscribe(port, args.mount) for _ in range(args.subscribers)]
    readers = Readers(subs)
    readers.read_for(3)
    before = rss_kb(pid)
    sampler = Sampler(pid)
    sent = [0]
    failed = [0]

    def update(song):
        # The server closes the connection after each answer.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
            conn.sendall((f"GET /admin/metadata?mount={args.mount}&mode=updinfo&song={urllib.parse.quote(song)} "
                          f"HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: {AUTH}\r\n\r\n").encode())
            answer = b""
            while b"\r\n" not in answer:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                answer += chunk
        with lock:
            sent[0] += 1
            if not answer.startswith(b"HTTP/1.1 200"):
                failed[0] += 1
                if failed[0] == 1:
                    print("update answered:", answer.split(b"\r\n", 1)[0].decode(errors="replace"))

    lock = threading.Lock()
    total = int(args.rate * args.seconds)
    threads_n = 8

    def updater(k):
        # Thread k sends updates k, k + 8, ..., paced so that all together make the rate.
        start = time.monotonic()
        for i in range(k, total, threads_n):
            update(f"Burst {i:06d}")
            delay = start + (i + 1) / args.rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    def burst():
        workers = [threading.Thread(target=updater, args=(k,)) for k in range(threads_n)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        # The newest title, after every other.
        update("Burst final")

    thread = threading.Thread(target=burst)
    cpu_before = cpu_seconds(pid)
    started = time.monotonic()
    thread.start()
    while thread.is_alive():
        readers.poll(0.01)
    elapsed = time.monotonic() - started
    cpu = cpu_seconds(pid) - cpu_before
    readers.read_for(3)
    sampler.stop()
    newest = b"Burst final"
    closed = sum(e["closed"] for e in readers.state.values())
    newest_last = sum(e["tail"].rstrip(b"\n").split(b"\n\n")[-1].find(newest) >= 0 for e in readers.state.values())
    received = sorted(e["bytes"] for e in readers.state.values())
    print(f"subscribers {args.subscribers}; {sent[0]} updates in {elapsed:.1f} s ({sent[0] / elapsed:.0f}/s), "
          f"{failed[0]} not answered 200; server CPU {cpu:.1f} s ({cpu / elapsed * 100:.0f}% of one core)")
    print(f"closed by the server: {closed}; last event is the newest title: {newest_last}")
    print(f"bytes received per subscriber: min {received[0]}, median {received[len(received) // 2]}, "
          f"max {received[-1]}")
    report_memory("server RSS", before, sampler.rss_peak, rss_kb(pid))
    for s in subs:
        s.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--scenario", choices=("share", "never-read", "burst"), required=True)
    parser.add_argument("--subscribers", type=int, default=300)
    parser.add_argument("--title-kb", type=int, default=1024)
    parser.add_argument("--updates", type=int, default=10)
    parser.add_argument("--rate", type=float, default=1000)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--hold", type=float, default=0, help="never-read: seconds the clients stay after")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--mount", default="/live")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    root = tempfile.mkdtemp(prefix="sse-bench-")
    port = free_port()
    config = tavlserver.write_config(root, port, f"<mount type=\"normal\"><mount-name>{args.mount}</mount-name>"
                                     "<username>source</username><password>hackme</password></mount>",
                                     args.workers, 100000, templates=True, name="bench.xml")
    server = tavlserver.start([args.binary, "-c", config], os.path.join(root, "server.out"))
    encoder = None
    try:
        tavlserver.wait_port(port)
        encoder = tavlserver.start(tavlserver.encoder_command(port, args.mount, 600))
        if not wait_for_source(port, args.mount):
            print("the encoder did not come up")
            return 1
        {"share": scenario_share, "never-read": scenario_never_read, "burst": scenario_burst}[args.scenario](
            args, port, server.pid)
    finally:
        tavlserver.stop(encoder, 0)
        tavlserver.stop(server, 20)
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
