#!/usr/bin/env python3
"""Instructions per HLS request under callgrind, beside static files of the same size on the same server.

Starts the given tavlocast under valgrind's callgrind on a temp tree with one MP3 mount fed by ffmpeg, waits
for its first segments, and measures phases, each between a zero and a dump of callgrind's counters:

    idle             no requests, for --idle-seconds (the intake and the segmenter: taken off each phase
                     at its rate over that phase's length)
    record           --players players each ask for the master playlist and then for their media playlist
                     with the new id, which makes the player's record (one connection each, kept open)
    playlist         the same players ask for their media playlist --requests times each
    segment          the same players ask for the newest listed segment --requests times each
    static-playlist  a copy of the media playlist beside the segments (webroot/hls/MOUNT/copy.m3u8)
    static-segment   a copy of that segment beside it, under a name of the same length that is no
                     segment's (webroot/hls/MOUNT/staticf_...)
    plain-segment    the same copy in a folder of the same length outside "hls" (webroot/pub/MOUNT/)

and prints the instructions per request of each (per player for "record", whose two requests are counted
as one). Every answer is checked for its status and length. With --keep DIR the dumps stay in DIR, for
callgrind_annotate.

    bench/hls_request_profile.py --binary build/src/tavlocast [--players 50] [--requests 20] [--keep DIR]
"""
import argparse
import asyncio
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import tavlserver  # noqa: E402


async def read_response(reader):
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 60)
    status = int(head.split(b" ", 2)[1])
    match = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    length = int(match.group(1)) if match else 0
    body = await asyncio.wait_for(reader.readexactly(length), 60) if length else b""
    return status, body


class Player:
    def __init__(self, index, port):
        self.index = index
        self.port = port
        self.reader = self.writer = None
        self.media = None

    async def connect(self):
        # A loopback address of its own: the server keeps only a few records per address.
        local = f"127.2.{self.index // 250}.{self.index % 250 + 1}"
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port, local_addr=(local, 0))

    async def get(self, path):
        self.writer.write(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n\r\n".encode())
        return await read_response(self.reader)

    def close(self):
        if self.writer:
            self.writer.close()


def path_of(uri):
    match = re.match(r"https?://[^/]+(/.*)$", uri)
    return match.group(1) if match else uri


def total_instructions(dump):
    with open(dump) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    raise SystemExit(f"no totals in {dump}")


class Callgrind:
    def __init__(self, pid, folder):
        self.pid = pid
        self.folder = folder
        self.started = 0.0

    def zero(self):
        subprocess.run(["callgrind_control", "-z", str(self.pid)], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60)
        self.started = time.monotonic()

    def dump(self, label):
        """Dumps the counters since the zero; returns (instructions, seconds)."""
        seconds = time.monotonic() - self.started
        before = set(glob.glob(os.path.join(self.folder, "callgrind.out*")))
        subprocess.run(["callgrind_control", f"--dump={label}", str(self.pid)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            new = set(glob.glob(os.path.join(self.folder, "callgrind.out*"))) - before
            if new:
                dump = new.pop()
                time.sleep(0.5)
                os.rename(dump, os.path.join(self.folder, f"phase-{label}.out"))
                return total_instructions(os.path.join(self.folder, f"phase-{label}.out")), seconds
            time.sleep(0.1)
        raise SystemExit(f"callgrind wrote no dump for {label}")


async def each(players, make):
    results = await asyncio.gather(*(make(p) for p in players))
    bad = [r for r in results if r]
    if bad:
        raise SystemExit(f"wrong answers: {bad[:5]}")


async def profile(args, port, pid, root, folder):
    cg = Callgrind(pid, folder)
    seg_dir = os.path.join(root, "webroot", "hls", args.mount.strip("/"))
    rows = []

    def phase_row(label, count, instructions, seconds):
        rows.append((label, count, instructions, seconds))

    cg.zero()
    time.sleep(args.idle_seconds)
    instructions, seconds = cg.dump("idle")
    idle_rate = instructions / seconds
    print(f"idle: {instructions} instructions in {seconds:.1f} s ({idle_rate:.0f}/s)")

    players = [Player(i, port) for i in range(args.players)]
    for p in players:
        await p.connect()

    async def record(p):
        status, body = await p.get(f"{args.mount}/hls.m3u8")
        if status != 200:
            return f"master {status}"
        p.media = path_of(re.search(rb"\n(http[^\n]+)\n", body).group(1).decode())
        status, body = await p.get(p.media)
        return None if status == 200 and b"#EXTINF" in body else f"first media {status}"

    cg.zero()
    await each(players, record)
    phase_row("record (master + first media)", args.players, *cg.dump("record"))

    status, body = await players[0].get(players[0].media)
    segments = re.findall(rb"\n(http[^\n]+)", body)
    segment = path_of(segments[-1].decode())
    with open(os.path.join(seg_dir, "copy.m3u8"), "wb") as f:
        f.write(body)
    # Copies under names of the segment's length (the request path's cost grows with it) that are no
    # segment's, in the segment's folder and in a folder of the same length outside "hls".
    name = os.path.basename(segment)
    copy = "staticf_" + name[len("segment_"):]
    os.makedirs(os.path.join(root, "webroot", "pub", args.mount.strip("/")), exist_ok=True)
    shutil.copy(os.path.join(seg_dir, name), os.path.join(seg_dir, copy))
    shutil.copy(os.path.join(seg_dir, name), os.path.join(root, "webroot", "pub", args.mount.strip("/"), copy))
    size = os.path.getsize(os.path.join(seg_dir, copy))
    print(f"playlist {len(body)} bytes, segment {size} bytes ({os.path.basename(segment)})")

    def repeated(path_for, expect_length=None, count=args.requests):
        async def run(p):
            for _ in range(count):
                status, body = await p.get(path_for(p))
                if status != 200 or (expect_length is not None and len(body) != expect_length):
                    return f"{path_for(p)}: {status} {len(body)}"
            return None
        return run

    mount_dir = "/hls/" + args.mount.strip("/")
    for label, path_for, length in (
            ("playlist", lambda p: p.media, None),
            ("segment", lambda p: segment, size),
            ("static-playlist", lambda p: f"{mount_dir}/copy.m3u8", len(body)),
            ("static-segment", lambda p: f"{mount_dir}/{copy}", size),
            ("plain-segment", lambda p: f"/pub/{args.mount.strip('/')}/{copy}", size)):
        # Once unmeasured first: a path's first answer on a worker fills its caches (a folder's
        # descriptor, an ETag, the digest library's first use).
        await each(players, repeated(path_for, length, 1))
        cg.zero()
        await each(players, repeated(path_for, length))
        phase_row(label, args.players * args.requests, *cg.dump(label))
    for p in players:
        p.close()

    print(f"{'phase':32} {'requests':>8} {'instr/request':>14} {'less idle':>10} {'seconds':>8}")
    for label, count, instructions, seconds in rows:
        net = instructions - idle_rate * seconds
        print(f"{label:32} {count:8d} {instructions / count:14.0f} {net / count:10.0f} {seconds:8.1f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--players", type=int, default=50)
    parser.add_argument("--requests", type=int, default=20)
    parser.add_argument("--idle-seconds", type=float, default=10.0)
    parser.add_argument("--segment-kb", type=int, default=32)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--mount", default="/live")
    parser.add_argument("--cpus", default="", help="taskset CPU list of the server and the encoder")
    parser.add_argument("--keep", default="", help="folder for the callgrind dumps")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="hls-profile-")
    os.chmod(root, 0o755)
    folder = args.keep or os.path.join(root, "callgrind")
    os.makedirs(folder, exist_ok=True)
    port = tavlserver.free_port()
    config = tavlserver.write_config(
        root, port, f"""<mount type="normal"><mount-name>{args.mount}</mount-name><username>source</username>
<password>hackme</password><hls><enabled>1</enabled><segment-size>{args.segment_kb}kb</segment-size></hls></mount>""",
        args.workers, 100000, templates=True, subdirs=("webroot/hls",), name="profile.xml")
    command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={folder}/callgrind.out.%p",
               args.binary, "-c", config]
    server = encoder = None
    try:
        server = tavlserver.start(command, os.path.join(root, "server.out"), args.cpus)
        if not tavlserver.wait_port(port, 120, 0.5):
            raise SystemExit(f"the server did not start (see {root}/server.out)")
        encoder = tavlserver.start(tavlserver.encoder_command(port, args.mount), subprocess.DEVNULL, args.cpus)
        seg_dir = os.path.join(root, "webroot", "hls", args.mount.strip("/"))
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and (not os.path.isdir(seg_dir) or len(os.listdir(seg_dir)) < 6):
            time.sleep(0.5)
        asyncio.run(profile(args, port, server.pid, root, folder))
    finally:
        tavlserver.stop(encoder, 0)
        tavlserver.stop(server, 30)
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
        else:
            print(f"tree kept in {root}")


if __name__ == "__main__":
    sys.exit(main())
