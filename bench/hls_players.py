#!/usr/bin/env python3
"""Simulated HLS players on one mount: each asks for the master playlist once, then for its media
playlist every target duration and fetches every segment it has not fetched yet, once, over one
keep-alive connection of its own.

Starts its own server (the given binary) on a temp tree with one MP3 mount fed by ffmpeg, and reports the
server's CPU time per player-second, the playlist answer latency (p50, p99), the server's memory per
player (resident set growth over the players' start), and request and error counts.

    bench/hls_players.py --binary build/src/tavlocast --players 2000 --seconds 60 [--segment-kb 32]
"""
import argparse
import asyncio
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def read_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    match = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    length = int(match.group(1)) if match else 0
    body = await reader.readexactly(length) if length else b""
    return status, body


class Stats:
    def __init__(self):
        self.latencies = []
        self.playlists = 0
        self.segments = 0
        self.errors = 0
        self.kinds = {}
        self.segment_bytes = 0
        self.measure_from = 0.0


async def player(index, port, mount, stats, stop_at, start_delay):
    await asyncio.sleep(start_delay)
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError:
        stats.errors += 1
        return
    host = f"Host: 127.0.0.1:{port}\r\n"
    try:
        writer.write(f"GET {mount}/hls.m3u8 HTTP/1.1\r\n{host}\r\n".encode())
        status, body = await read_response(reader)
        media = re.search(rb"\n(http://[^\n]+)\n", body).group(1).decode()
        media_path = media.split(f":{port}", 1)[1]
        seen = set()
        target = 2
        while time.monotonic() < stop_at:
            started = time.monotonic()
            writer.write(f"GET {media_path} HTTP/1.1\r\n{host}\r\n".encode())
            status, body = await read_response(reader)
            elapsed = time.monotonic() - started
            if status != 200:
                stats.errors += 1
                stats.kinds[f"playlist {status}"] = stats.kinds.get(f"playlist {status}", 0) + 1
            elif stats.measure_from <= started:
                stats.latencies.append(elapsed)
                stats.playlists += 1
            text = body.decode(errors="replace")
            m = re.search(r"#EXT-X-TARGETDURATION:(\d+)", text)
            if m:
                target = max(1, int(m.group(1)))
            for uri in re.findall(r"\n(http://[^\n]+)", text):
                if uri in seen:
                    continue
                seen.add(uri)
                writer.write(f"GET {uri.split(f':{port}', 1)[1]} HTTP/1.1\r\n{host}\r\n".encode())
                seg_status, seg_body = await read_response(reader)
                if seg_status not in (200, 206):
                    stats.errors += 1
                    stats.kinds[f"segment {seg_status}"] = stats.kinds.get(f"segment {seg_status}", 0) + 1
                elif stats.measure_from <= started:
                    stats.segments += 1
                    stats.segment_bytes += len(seg_body)
            await asyncio.sleep(max(0.0, target - (time.monotonic() - started)))
    except (OSError, asyncio.IncompleteReadError, AttributeError) as e:
        stats.errors += 1
        stats.kinds[type(e).__name__] = stats.kinds.get(type(e).__name__, 0) + 1
    finally:
        writer.close()


async def run_share(args, port, first, count, measure_from, stop_at):
    stats = Stats()
    stats.measure_from = measure_from
    tasks = [asyncio.create_task(player(i, port, args.mount, stats, stop_at, args.ramp * i / args.players))
             for i in range(first, first + count)]
    await asyncio.gather(*tasks)
    return stats


def client_process(args, port, first, count, measure_from, stop_at, queue):
    # The clocks of the processes agree: monotonic time is system-wide.
    stats = asyncio.run(run_share(args, port, first, count, measure_from, stop_at))
    queue.put((stats.latencies, stats.playlists, stats.segments, stats.segment_bytes, stats.errors, stats.kinds))


def run_players(args, port, pid):
    import multiprocessing
    now = time.monotonic()
    measure_from = now + args.ramp + 5
    stop_at = measure_from + args.seconds
    rss_before = rss_kb(pid)
    queue = multiprocessing.Queue()
    share = (args.players + args.clients - 1) // args.clients
    procs = []
    for first in range(0, args.players, share):
        proc = multiprocessing.Process(target=client_process, args=(args, port, first, min(share, args.players - first),
                                                                    measure_from, stop_at, queue))
        proc.start()
        procs.append(proc)
    time.sleep(max(0.0, measure_from - time.monotonic()))
    cpu0 = cpu_seconds(pid)
    t0 = time.monotonic()
    rss_peak = rss_kb(pid)
    while time.monotonic() < stop_at:
        time.sleep(1)
        rss_peak = max(rss_peak, rss_kb(pid))
    cpu1 = cpu_seconds(pid)
    t1 = time.monotonic()
    stats = Stats()
    for _ in procs:
        latencies, playlists, segments, segment_bytes, errors, kinds = queue.get()
        stats.latencies += latencies
        stats.playlists += playlists
        stats.segments += segments
        stats.segment_bytes += segment_bytes
        stats.errors += errors
        for kind, n in kinds.items():
            stats.kinds[kind] = stats.kinds.get(kind, 0) + n
    for proc in procs:
        proc.join()
    return stats, cpu1 - cpu0, t1 - t0, rss_before, rss_peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--players", type=int, default=2000)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--ramp", type=float, default=10.0)
    parser.add_argument("--segment-kb", type=int, default=32)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--mount", default="/live")
    parser.add_argument("--clients", type=int, default=4, help="client processes sharing the players")
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="hls-bench-")
    for sub in ("log", "webroot/hls", "adcache", "proxycache"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    source_tree = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    shutil.copytree(os.path.join(source_tree, "templates"), os.path.join(root, "templates"))
    port = free_port()
    config = os.path.join(root, "bench.xml")
    with open(config, "w") as f:
        f.write(f"""<icecast><hostname>127.0.0.1</hostname>
<limits><workers>{args.workers}</workers><clients>100000</clients></limits>
<paths><logdir>{root}/log</logdir><webroot>{root}/webroot</webroot><adcache>{root}/adcache</adcache>
<proxycache>{root}/proxycache</proxycache></paths>
<listen-socket><port>{port}</port><bind-address>127.0.0.1</bind-address></listen-socket>
<mount type="normal"><mount-name>{args.mount}</mount-name><username>source</username><password>hackme</password>
<hls><enabled>1</enabled><segment-size>{args.segment_kb}kb</segment-size></hls></mount></icecast>
""")
    server = subprocess.Popen([args.binary, "-c", config], stdout=open(os.path.join(root, "server.out"), "w"),
                              stderr=subprocess.STDOUT)
    encoder = None
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        total = args.ramp + 5 + args.seconds + 60
        encoder = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=44100", "-t", str(total), "-c:a", "libmp3lame", "-b:a", "128k",
             "-content_type", "audio/mpeg", "-f", "mp3", f"icecast://source:hackme@127.0.0.1:{port}{args.mount}"])
        # Four finished segments before the players come.
        seg_dir = os.path.join(root, "webroot", "hls", args.mount.strip("/"))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and (not os.path.isdir(seg_dir) or len(os.listdir(seg_dir)) < 5):
            time.sleep(0.2)
        stats, cpu, wall, rss_before, rss_peak = run_players(args, port, server.pid)
        lat = sorted(stats.latencies)

        def pct(p):
            return lat[min(len(lat) - 1, int(p * len(lat)))] * 1000 if lat else float("nan")

        print(f"players {args.players}, measured {wall:.1f} s, workers {args.workers}, "
              f"segment {args.segment_kb} KiB")
        print(f"playlists {stats.playlists} ({stats.playlists / wall:.0f}/s), segments {stats.segments} "
              f"({stats.segment_bytes / wall / 1e6:.1f} MB/s), errors {stats.errors} {stats.kinds}")
        print(f"server CPU {cpu:.2f} s = {cpu / wall * 100:.1f}% of one core; "
              f"{cpu / (args.players * wall) * 1e6:.1f} us per player-second")
        print(f"playlist latency p50 {pct(0.50):.2f} ms, p99 {pct(0.99):.2f} ms")
        print(f"server RSS {rss_before} kB before players, peak {rss_peak} kB: "
              f"{(rss_peak - rss_before) / args.players:.2f} kB per player")
    finally:
        if encoder:
            encoder.kill()
            encoder.wait()
        server.send_signal(signal.SIGTERM)
        server.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
