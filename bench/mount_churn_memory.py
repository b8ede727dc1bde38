#!/usr/bin/env python3
"""Memory after mounts go away: rounds of N encoders, each creating a mount of its own with the global
source password, sending a little MP3 and leaving. Reports the server's VmRSS before the first round, with
each round's mounts up, and once all of them have left (the server's descriptors back to where they were).

    bench/mount_churn_memory.py [--binary PATH] [--count 3000] [--rounds 3] [--same-names] [--cpus 0-3]
        [--settle 7] [--keep DIR]

--same-names reuses one set of mount names in every round (default: new names each round). The server runs
pinned to --cpus, the encoders in this process. The descriptor limits of both are raised to fit the count.
With --port and --pid the rounds go to a server already running (under heaptrack, say) with the source
password "churnpw", and it is left running.
"""
import argparse
import base64
import os
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import tavlserver  # noqa: E402

PASSWORD = "churnpw"


def mp3_bytes(root):
    """A second of 128 kbit/s MP3 made by ffmpeg from a sine."""
    path = os.path.join(root, "tone.mp3")
    subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    tavlserver.SINE, "-t", "1", "-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "0",
                    "-write_xing", "0", "-f", "mp3", path], check=True, timeout=60)
    with open(path, "rb") as f:
        return f.read()


def descriptor_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def run_round(port, names, audio, deadline_seconds=120.0):
    """Connects one encoder per name, waits for every answer, sends the audio, then closes them all.
    Returns how many were accepted."""
    auth = base64.b64encode(f"source:{PASSWORD}".encode()).decode()
    selector = selectors.DefaultSelector()
    pending = {}
    for name in names:
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        request = (f"SOURCE {name} HTTP/1.0\r\nAuthorization: Basic {auth}\r\nContent-Type: audio/mpeg\r\n"
                   f"User-Agent: churn\r\n\r\n").encode()
        pending[s] = {"out": request, "in": b"", "answered": False}
        selector.register(s, selectors.EVENT_WRITE)
    accepted = 0
    waiting = len(pending)
    deadline = time.monotonic() + deadline_seconds
    while waiting and time.monotonic() < deadline:
        for key, events in selector.select(1.0):
            s, state = key.fileobj, pending[key.fileobj]
            try:
                if events & selectors.EVENT_WRITE and state["out"]:
                    sent = s.send(state["out"])
                    state["out"] = state["out"][sent:]
                    if not state["out"]:
                        selector.modify(s, selectors.EVENT_READ)
                elif events & selectors.EVENT_READ:
                    chunk = s.recv(4096)
                    state["in"] += chunk
                    if b"\r\n\r\n" in state["in"] or not chunk:
                        if state["in"].startswith(b"HTTP/1.0 200") or state["in"].startswith(b"HTTP/1.1 200"):
                            accepted += 1
                        state["answered"] = True
                        waiting -= 1
                        selector.unregister(s)
            except OSError:
                state["answered"] = True
                waiting -= 1
                selector.unregister(s)
    selector.close()
    # The audio, blocking with a short timeout: the server reads it as it arrives.
    for s in pending:
        try:
            s.setblocking(True)
            s.settimeout(2)
            s.sendall(audio)
        except OSError:
            pass
    for s in pending:
        s.close()
    return accepted


def wait_descriptors(pid, baseline, seconds=120.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if descriptor_count(pid) <= baseline:
            return True
        time.sleep(0.2)
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="")
    parser.add_argument("--count", type=int, default=3000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--same-names", action="store_true")
    parser.add_argument("--cpus", default="0-3")
    parser.add_argument("--settle", type=float, default=7.0,
                        help="seconds after the descriptors are back (the server trims 5 s after mounts leave)")
    parser.add_argument("--keep", default="")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--pid", type=int, default=0)
    args = parser.parse_args()

    nofile = args.count * 2 + 1024
    resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
    root = args.keep or tempfile.mkdtemp(prefix="mount-churn-")
    if args.port and args.pid:
        server, port, binary = None, args.port, f"server {args.pid}"
        pid = args.pid
    else:
        binary = tavlserver.find_tavlocast(args.binary)
        if not binary:
            raise SystemExit("build first (or give --binary)")
        port = tavlserver.free_port()
        server, _ = tavlserver.serve(binary, root, port, source_password=PASSWORD, clients=args.count * 2,
                                     cpus=args.cpus)
        pid = server.pid
    try:
        audio = mp3_bytes(root)[:16384]
        time.sleep(1)
        baseline = descriptor_count(pid)
        print(f"{os.path.basename(binary)}: {args.count} encoders a round, "
              f"{'the same' if args.same_names else 'new'} names each round")
        print(f"VmRSS at start {tavlserver.rss_kb(pid) // 1024} MB")
        for round_number in range(args.rounds):
            prefix = "m" if args.same_names else f"r{round_number}m"
            names = [f"/{prefix}{i:05d}" for i in range(args.count)]
            accepted = run_round(port, names, audio)
            if not wait_descriptors(pid, baseline):
                print(f"round {round_number + 1}: the server still holds {descriptor_count(pid)} "
                      f"descriptors (baseline {baseline})")
            time.sleep(args.settle)
            print(f"round {round_number + 1}: {accepted} accepted; VmRSS after all left "
                  f"{tavlserver.rss_kb(pid) // 1024} MB")
    finally:
        if server is not None:
            tavlserver.stop(server)
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
