#!/usr/bin/env python3
"""Simulated HLS players on one mount: each asks for the master playlist once, then for its media
playlist every target duration and fetches every segment it has not fetched yet, once, over one
keep-alive connection of its own.

Starts its own server (the given binary) on a temp tree with one MP3 mount fed by ffmpeg, and reports the
server's CPU time per player-second (and its user and system parts), the playlist and segment answer latency (p50, p99), the server's
memory per player (resident set growth over the players' start), request and error counts, and the
players' own CPU time (a load that runs out of CPU shows in the latencies). --timeline adds the latency
per second of the measured time.

Every segment answer is checked, not only its status: its body must start as a segment does (an ID3
tag or an MPEG audio frame), every player must get the same bytes for the same segment, and they must be
the bytes of the segment's file when it is still on disk after the run. Wrong bodies count as errors.

With --nginx the same players also load Debian's nginx (same worker count, same CPUs) serving the same
folder: the segments Tavlocast writes, and copies of Tavlocast's playlists that the bench refreshes into
the folder twice a second. Each round starts both afresh (a new temp tree, server, encoder and nginx),
measures both servers without players for --idle-seconds, then loads each, one after the other,
Tavlocast first in odd rounds and nginx first in even ones, so both see the same machine. The CPU per
player-second compared is each server's CPU less its own rate without players over the same time:
Tavlocast's intake, segmenting and the refresher's playlist fetches are not the players' cost, and
neither is nginx's share of the refresher. Every run is printed, with each round's ratio of their CPU
per player-second (and the ratio before the idle cost is taken off) and, over rounds, the median and
the spread of the ratios. nginx's CPU and memory are those of its master and all its workers.

    bench/hls_players.py --binary build/src/tavlocast --players 2000 --seconds 60 [--segment-kb 32]
        [--nginx] [--rounds 5] [--idle-seconds 10] [--server-cpus 4-5] [--load-cpus 6-7] [--timeline]
"""
import argparse
import asyncio
import ctypes
import os
import re
import shutil
import sys
import tempfile
import statistics
import threading
import time
import urllib.request
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import tavlserver  # noqa: E402
from tavlserver import cpu_seconds, free_port  # noqa: E402
# mallopt parameters of glibc's malloc.h.
M_TRIM_THRESHOLD = -1
M_MMAP_THRESHOLD = -3


async def read_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    match = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    length = int(match.group(1)) if match else 0
    body = await reader.readexactly(length) if length else b""
    return status, body


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        if "-" in part:
            low, high = part.split("-")
            cpus.update(range(int(low), int(high) + 1))
        elif part:
            cpus.add(int(part))
    return cpus


def path_of(uri):
    # The path of an absolute URI (the players keep their own connection to the server under test).
    match = re.match(r"https?://[^/]+(/.*)$", uri)
    return match.group(1) if match else uri


class Stats:
    def __init__(self):
        self.latencies = []
        self.segment_latencies = []
        # Start times (monotonic) of the answers above, in the same order.
        self.playlist_times = []
        self.segment_times = []
        self.playlists = 0
        self.segments = 0
        self.errors = 0
        self.kinds = {}
        self.segment_bytes = 0
        self.measure_from = 0.0
        # Segment file name -> the CRC-32 values of the bodies received for it.
        self.crcs = {}


async def player(index, port, mount, stats, stop_at, start_delay):
    await asyncio.sleep(start_delay)
    try:
        # Each player from a loopback address of its own, as players come from many addresses: the
        # server keeps only a few HLS listener records per address.
        local = f"127.1.{index // 250}.{index % 250 + 1}"
        reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(local, 0))
    except OSError:
        stats.errors += 1
        return
    host = f"Host: 127.0.0.1:{port}\r\n"
    try:
        writer.write(f"GET {mount}/hls.m3u8 HTTP/1.1\r\n{host}\r\n".encode())
        status, body = await read_response(reader)
        media = re.search(rb"\n(http://[^\n]+)\n", body).group(1).decode()
        media_path = path_of(media)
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
                stats.playlist_times.append(started)
                stats.playlists += 1
            text = body.decode(errors="replace")
            m = re.search(r"#EXT-X-TARGETDURATION:(\d+)", text)
            if m:
                target = max(1, int(m.group(1)))
            for uri in re.findall(r"\n(http://[^\n]+)", text):
                if uri in seen:
                    continue
                seen.add(uri)
                seg_started = time.monotonic()
                writer.write(f"GET {path_of(uri)} HTTP/1.1\r\n{host}\r\n".encode())
                seg_status, seg_body = await read_response(reader)
                if seg_status not in (200, 206):
                    stats.errors += 1
                    stats.kinds[f"segment {seg_status}"] = stats.kinds.get(f"segment {seg_status}", 0) + 1
                    continue
                stats.crcs.setdefault(os.path.basename(path_of(uri)), set()).add(zlib.crc32(seg_body))
                if not (seg_body.startswith(b"ID3") or (len(seg_body) > 1 and seg_body[0] == 0xFF and
                                                        seg_body[1] & 0xE0 == 0xE0)):
                    stats.errors += 1
                    stats.kinds["segment not audio"] = stats.kinds.get("segment not audio", 0) + 1
                elif stats.measure_from <= started:
                    stats.segments += 1
                    stats.segment_bytes += len(seg_body)
                    stats.segment_latencies.append(time.monotonic() - seg_started)
                    stats.segment_times.append(seg_started)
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


def fix_malloc_thresholds():
    # Every socket read of asyncio allocates a 256 KiB buffer and frees it again. Under glibc's moving
    # mmap threshold that costs an mmap, an mremap and a munmap per read, or nothing, by the history of
    # the process, which a forked player inherits: whether it or its parent (taking a run's results)
    # has freed a larger block yet. The players of one server then took up to three times the CPU of
    # the other's, and their event loop lagged by tens to hundreds of milliseconds, which the latencies
    # include. Fixed thresholds keep those buffers on the heap in every player.
    try:
        libc = ctypes.CDLL("libc.so.6")
        libc.mallopt(M_MMAP_THRESHOLD, 4 << 20)
        libc.mallopt(M_TRIM_THRESHOLD, 64 << 20)
    except OSError:
        pass


def client_process(args, port, mount, first, count, measure_from, stop_at, queue):
    # The clocks of the processes agree: monotonic time is system-wide.
    if args.load_cpus:
        os.sched_setaffinity(0, cpu_list(args.load_cpus))
    fix_malloc_thresholds()
    args.mount = mount
    stats = asyncio.run(run_share(args, port, first, count, measure_from, stop_at))
    queue.put((stats.latencies, stats.segment_latencies, stats.playlist_times, stats.segment_times, stats.playlists,
               stats.segments, stats.segment_bytes, stats.errors, stats.kinds, stats.crcs))


def process_tree(pid):
    """The process and its children (nginx's workers)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [pid] + [int(child) for child in f.read().split()]
    except OSError:
        return [pid]


def process_tree_cpu(pid):
    total = 0.0
    for p in process_tree(pid):
        try:
            total += cpu_seconds(p)
        except OSError:
            pass
    return total


def process_tree_user_system(pid):
    """User and system CPU seconds of the process and its children, apart."""
    user = system = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            user += int(fields[11])
            system += int(fields[12])
        except OSError:
            pass
    return user / tavlserver.CLOCK_TICKS, system / tavlserver.CLOCK_TICKS


def process_tree_rss(pid):
    total = 0
    for p in process_tree(pid):
        try:
            total += tavlserver.rss_kb(p)
        except OSError:
            pass
    return total


def check_segments(stats, seg_dir):
    """Counts, as errors, the segments whose players got different bytes, and those whose bytes differ
    from their file still on disk."""
    for name, crcs in stats.crcs.items():
        if len(crcs) > 1:
            stats.errors += 1
            stats.kinds["segment bytes differ between players"] = stats.kinds.get(
                "segment bytes differ between players", 0) + 1
            continue
        try:
            with open(os.path.join(seg_dir, name), "rb") as f:
                on_disk = zlib.crc32(f.read())
        except OSError:
            continue
        stats.files_compared += 1
        if on_disk not in crcs:
            stats.errors += 1
            stats.kinds["segment bytes differ from the file"] = stats.kinds.get(
                "segment bytes differ from the file", 0) + 1


def run_players(args, port, pid, mount, seg_dir):
    import multiprocessing
    now = time.monotonic()
    measure_from = now + args.ramp + 5
    stop_at = measure_from + args.seconds
    rss_before = process_tree_rss(pid)
    queue = multiprocessing.Queue()
    share = (args.players + args.clients - 1) // args.clients
    procs = []
    for first in range(0, args.players, share):
        proc = multiprocessing.Process(target=client_process,
                                       args=(args, port, mount, first, min(share, args.players - first),
                                             measure_from, stop_at, queue))
        proc.start()
        procs.append(proc)
    time.sleep(max(0.0, measure_from - time.monotonic()))
    cpu0 = process_tree_cpu(pid)
    split0 = process_tree_user_system(pid)
    load0 = sum(cpu_seconds(proc.pid) for proc in procs)
    t0 = time.monotonic()
    rss_peak = process_tree_rss(pid)
    while time.monotonic() < stop_at:
        time.sleep(1)
        rss_peak = max(rss_peak, process_tree_rss(pid))
    cpu1 = process_tree_cpu(pid)
    split1 = process_tree_user_system(pid)
    load1 = sum(cpu_seconds(proc.pid) for proc in procs)
    t1 = time.monotonic()
    stats = Stats()
    stats.measure_from = measure_from
    stats.load_cpu = load1 - load0
    stats.user_cpu, stats.system_cpu = split1[0] - split0[0], split1[1] - split0[1]
    for _ in procs:
        (latencies, segment_latencies, playlist_times, segment_times, playlists, segments, segment_bytes, errors,
         kinds, crcs) = queue.get()
        for name, values in crcs.items():
            stats.crcs.setdefault(name, set()).update(values)
        stats.latencies += latencies
        stats.segment_latencies += segment_latencies
        stats.playlist_times += playlist_times
        stats.segment_times += segment_times
        stats.playlists += playlists
        stats.segments += segments
        stats.segment_bytes += segment_bytes
        stats.errors += errors
        for kind, n in kinds.items():
            stats.kinds[kind] = stats.kinds.get(kind, 0) + n
    for proc in procs:
        proc.join()
    stats.files_compared = 0
    check_segments(stats, seg_dir)
    return stats, cpu1 - cpu0, t1 - t0, rss_before, rss_peak


def report(name, args, stats, cpu, wall, rss_before, rss_peak):
    def pct(values, p):
        values = sorted(values)
        return values[min(len(values) - 1, int(p * len(values)))] * 1000 if values else float("nan")

    print(f"{name}: players {args.players}, measured {wall:.1f} s, workers {args.workers}, "
          f"segment {args.segment_kb} KiB")
    print(f"  playlists {stats.playlists} ({stats.playlists / wall:.0f}/s), segments {stats.segments} "
          f"({stats.segment_bytes / wall / 1e6:.1f} MB/s), errors {stats.errors} {stats.kinds}")
    print(f"  segment bytes checked: {len(stats.crcs)} segments, {stats.files_compared} of them against their file")
    print(f"  server CPU {cpu:.2f} s = {cpu / wall * 100:.1f}% of one core; "
          f"{cpu / (args.players * wall) * 1e6:.1f} us per player-second "
          f"(user {stats.user_cpu:.2f} s, system {stats.system_cpu:.2f} s)")
    print(f"  playlist latency p50 {pct(stats.latencies, 0.50):.2f} ms, p99 {pct(stats.latencies, 0.99):.2f} ms; "
          f"segment latency p50 {pct(stats.segment_latencies, 0.50):.2f} ms, "
          f"p99 {pct(stats.segment_latencies, 0.99):.2f} ms")
    print(f"  server RSS {rss_before} kB before players, peak {rss_peak} kB: "
          f"{(rss_peak - rss_before) / args.players:.2f} kB per player")
    print(f"  players' own CPU {stats.load_cpu:.2f} s = {stats.load_cpu / wall * 100:.1f}% of one core")
    load_cores = len(cpu_list(args.load_cpus)) if args.load_cpus else os.cpu_count()
    if stats.load_cpu / wall > 0.7 * load_cores:
        print(f"  the players are near the limit of their {load_cores} CPUs: the latencies include their own waits")
    if args.timeline:
        # Per second of the measured time: answers, p99 and the slowest, to show whether the tail comes
        # in bursts.
        print("  second: playlists n / p99 / max ms; segments n / p99 / max ms")
        for second in range(int(wall)):
            row = []
            for times, values in ((stats.playlist_times, stats.latencies),
                                  (stats.segment_times, stats.segment_latencies)):
                picked = [v for t, v in zip(times, values) if second <= t - stats.measure_from < second + 1]
                row.append(f"{len(picked):5d} / {pct(picked, 0.99):6.1f} / "
                           f"{max(picked) * 1000 if picked else float('nan'):6.1f}")
            print(f"  {second:4d}: {row[0]};  {row[1]}")
    return cpu / (args.players * wall) * 1e6


# nginx serving the web root, keep-alive as players use it.
NGINX_CONF = """{user}worker_processes {workers};
pid {root}/nginx/nginx.pid;
error_log {root}/nginx/error.log;
events {{ worker_connections 16384; }}
http {{
    access_log {root}/nginx/access.log;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    keepalive_timeout 75s;
    types {{ application/vnd.apple.mpegurl m3u8; audio/mpeg mp3; audio/aac aac; }}
    client_body_temp_path {root}/nginx/body;
    proxy_temp_path {root}/nginx/proxy;
    fastcgi_temp_path {root}/nginx/fastcgi;
    uwsgi_temp_path {root}/nginx/uwsgi;
    scgi_temp_path {root}/nginx/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {root}/webroot;
    }}
}}
"""


def refresh_playlists(tavl_port, mount, folder, nginx_port, stop):
    # Copies of Tavlocast's playlists for nginx: a master that names the copied media playlist, and the
    # media playlist itself, fetched again twice a second and put in place by rename.
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "hls.m3u8"), "w") as f:
        f.write(f"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=128000\n"
                f"http://127.0.0.1:{nginx_port}/nginx{mount}/media.m3u8\n")
    master = urllib.request.urlopen(f"http://127.0.0.1:{tavl_port}{mount}/hls.m3u8", timeout=5).read().decode()
    media = re.search(r"\n(http://[^\n]+)", master).group(1)
    while not stop.is_set():
        try:
            body = urllib.request.urlopen(media, timeout=5).read()
            temporary = os.path.join(folder, "media.m3u8.part")
            with open(temporary, "wb") as f:
                f.write(body)
            os.rename(temporary, os.path.join(folder, "media.m3u8"))
        except OSError:
            pass
        stop.wait(0.5)


class Servers:
    """One round's servers: a fresh Tavlocast on a fresh temp tree with ffmpeg pushing the mount, and with
    --nginx a fresh nginx on the same folder with the playlist refresher."""

    def __init__(self, args, seconds):
        self.args = args
        self.root = tempfile.mkdtemp(prefix="hls-bench-")
        os.chmod(self.root, 0o755)
        self.server = self.encoder = self.nginx = self.refresher = None
        self.stop_refresh = threading.Event()
        self.runs = []
        try:
            self._start(seconds)
        except BaseException:
            self.stop()
            raise

    def _start(self, seconds):
        args, root = self.args, self.root
        port = free_port()
        config = tavlserver.write_config(
            root, port, f"""<mount type="normal"><mount-name>{args.mount}</mount-name><username>source</username>
<password>hackme</password><hls><enabled>1</enabled><segment-size>{args.segment_kb}kb</segment-size></hls></mount>""",
            args.workers, 100000, templates=True, subdirs=("webroot/hls", "nginx"), name="bench.xml")
        self.server = tavlserver.start([args.binary, "-c", config], os.path.join(root, "server.out"),
                                       args.server_cpus)
        tavlserver.wait_port(port)
        self.encoder = tavlserver.start(tavlserver.encoder_command(port, args.mount, seconds), cpus=args.load_cpus)
        # Four finished segments before the players come.
        self.seg_dir = os.path.join(root, "webroot", "hls", args.mount.strip("/"))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and (not os.path.isdir(self.seg_dir) or len(os.listdir(self.seg_dir)) < 5):
            time.sleep(0.2)
        self.runs.append(("tavlocast", port, self.server.pid, args.mount))
        if args.nginx:
            nginx_port = free_port()
            conf = os.path.join(root, "nginx", "nginx.conf")
            user = "user root root;\n" if os.getuid() == 0 else ""
            with open(conf, "w") as f:
                f.write(NGINX_CONF.format(user=user, workers=args.workers, root=root, port=nginx_port))
            self.refresher = threading.Thread(target=refresh_playlists,
                                              args=(port, args.mount, os.path.join(root, "webroot", "nginx" +
                                                                                  args.mount.rstrip("/")),
                                                    nginx_port, self.stop_refresh))
            self.refresher.start()
            time.sleep(1)
            self.nginx = tavlserver.start(["nginx", "-c", conf, "-g", "daemon off;"],
                                          os.path.join(root, "nginx", "stdout"), args.server_cpus)
            tavlserver.wait_port(nginx_port)
            self.runs.append(("nginx", nginx_port, self.nginx.pid, "/nginx" + args.mount.rstrip("/")))

    def idle_rates(self, seconds):
        """CPU seconds per second of each server with no players: for Tavlocast the intake of the stream,
        the segmenting and the refresher's playlist fetches; for nginx the same refresher's files."""
        if seconds <= 0:
            return {name: 0.0 for name, _, _, _ in self.runs}
        before = {name: process_tree_cpu(pid) for name, _, pid, _ in self.runs}
        t0 = time.monotonic()
        time.sleep(seconds)
        wall = time.monotonic() - t0
        return {name: (process_tree_cpu(pid) - before[name]) / wall for name, _, pid, _ in self.runs}

    def stop(self):
        self.stop_refresh.set()
        if self.refresher:
            self.refresher.join()
        tavlserver.stop(self.nginx)
        tavlserver.stop(self.encoder, 0)
        tavlserver.stop(self.server)
        shutil.rmtree(self.root, ignore_errors=True)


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
    parser.add_argument("--nginx", action="store_true", help="also load nginx serving the same folder")
    parser.add_argument("--rounds", type=int, default=1, help="rounds, each measuring both servers")
    parser.add_argument("--idle-seconds", type=float, default=10.0,
                        help="seconds each round measures the servers without players (0: not subtracted)")
    parser.add_argument("--server-cpus", default="", help="taskset CPU list of the servers")
    parser.add_argument("--load-cpus", default="", help="CPU list of the players and the encoder")
    parser.add_argument("--timeline", action="store_true", help="latency per second of the measured time")
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.2f}; server CPUs {args.server_cpus or 'all'}, "
          f"load CPUs {args.load_cpus or 'all'}")
    ratios = []
    raw_ratios = []
    for round_number in range(1, args.rounds + 1):
        if args.rounds > 1:
            print(f"round {round_number} of {args.rounds} (load average {os.getloadavg()[0]:.2f})")
        seconds = args.idle_seconds + 2 * (args.ramp + 5 + args.seconds) + 60
        servers = Servers(args, seconds)
        try:
            idle = servers.idle_rates(args.idle_seconds)
            figures = {}
            raw = {}
            runs = servers.runs if round_number % 2 else servers.runs[::-1]
            for name, run_port, pid, mount in runs:
                stats, cpu, wall, rss_before, rss_peak = run_players(args, run_port, pid, mount, servers.seg_dir)
                raw[name] = report(name, args, stats, cpu, wall, rss_before, rss_peak)
                net = cpu - idle[name] * wall
                figures[name] = net / (args.players * wall) * 1e6
                print(f"  without players {idle[name] * 100:.1f}% of one core; less that, "
                      f"{figures[name]:.1f} us per player-second")
        finally:
            servers.stop()
        if figures.get("nginx", 0) > 0:
            ratios.append(figures["tavlocast"] / figures["nginx"])
            raw_ratios.append(raw["tavlocast"] / raw["nginx"])
            print(f"CPU per player-second, tavlocast over nginx: {ratios[-1]:.2f} "
                  f"(without subtracting the idle cost {raw_ratios[-1]:.2f})")
    if len(ratios) > 1:
        print(f"tavlocast over nginx per round: {' '.join(f'{r:.2f}' for r in ratios)}; "
              f"median {statistics.median(ratios):.2f}, spread {min(ratios):.2f} to {max(ratios):.2f}")
        print(f"  without subtracting the idle cost: {' '.join(f'{r:.2f}' for r in raw_ratios)}; "
              f"median {statistics.median(raw_ratios):.2f}, spread {min(raw_ratios):.2f} to {max(raw_ratios):.2f}")


if __name__ == "__main__":
    sys.exit(main())
