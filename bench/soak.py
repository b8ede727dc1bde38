#!/usr/bin/env python3
"""A station's day in small: a soak run of an origin and an edge under steady listener load while
encoders drop and come back, the configuration is reloaded and titles change.

The origin has six mounts fed by ffmpeg (-re, sine sources): four MP3 128k (/mp3a../mp3d), AAC in ADTS
(/aac) and Ogg Vorbis (/ogg); HLS on the MP3 and AAC mounts, a plain and a TLS listen socket. The edge
relays /mp3a and /aac. The load, in a few Python processes of non-blocking sockets: plain and HTTPS
listeners over the mounts (some on the edge), HLS players (master playlist, media playlist with its lsid,
every new segment once), and metadata event-stream subscribers.

During the run: every ~6 s a random encoder is killed and restarted 1-3 s later, a SIGHUP reload of the
origin every minute, a title update every ~10 s, and 20 captures of 20 s (plain, HTTPS, edge) checked
with `ffmpeg -v error -xerror`.

Counted: listeners lost (closed, or nothing for over 20 s; the server keeps a mount's listeners 15 s
while its encoder is away), HLS errors (non-200 on a listed segment), subscribers lost (closed, or silent
past the 25 s keep-alive), the RSS and open descriptors of both servers every minute (with the trend in
MB per hour, and descriptors after the listeners left against the baseline before they came), restarts,
reloads, and the captures that decode cleanly. A progress line every minute.

    bench/soak.py --binary build/src/tavlocast [--minutes 30] [--listeners 3000] [--keep DIR]
"""
import argparse
import asyncio
import base64
import json
import multiprocessing
import os
import random
import re
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import tavlserver  # noqa: E402
from tavlserver import cpu_seconds, free_port, rss_kb  # noqa: E402

SOURCE_PASSWORD = "soak-source"
ADMIN_PASSWORD = "soak-admin"
# mount -> (codec, bitrate, content type, container, sine frequency, HLS)
MOUNTS = {
    "/mp3a": ("libmp3lame", "128k", "audio/mpeg", "mp3", 440, True),
    "/mp3b": ("libmp3lame", "128k", "audio/mpeg", "mp3", 550, True),
    "/mp3c": ("libmp3lame", "128k", "audio/mpeg", "mp3", 660, True),
    "/mp3d": ("libmp3lame", "128k", "audio/mpeg", "mp3", 770, True),
    "/aac": ("aac", "128k", "audio/aac", "adts", 880, True),
    "/ogg": ("libvorbis", "128k", "application/ogg", "ogg", 330, False),
}
RELAYED = ("/mp3a", "/aac")
STALL_SECONDS = 20.0
# The server sends a keep-alive comment after 25 s without events.
SSE_SILENCE_SECONDS = 40.0
NOFILE = 16384


# ---------------------------------------------------------------------------------------------------------
# Load processes

class Counters:
    def __init__(self):
        self.c = {}

    def add(self, key, n=1):
        self.c[key] = self.c.get(key, 0) + n


# One receive buffer per load process: every protocol's data is counted (and its head copied) before the
# next read, so they can share it.
SHARED = bytearray(65536)


class Stream(asyncio.BufferedProtocol):
    """A listener or subscriber connection: the answer's head, then bytes (and SSE events) counted."""

    def __init__(self, request, sse):
        self.request = request
        self.sse = sse
        self.head = b""
        self.status = 0
        self.last_rx = time.monotonic()
        self.bytes = 0
        self.events = 0
        self.done = asyncio.get_running_loop().create_future()
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport
        transport.write(self.request)

    def get_buffer(self, hint):
        return SHARED

    def buffer_updated(self, n):
        self.last_rx = time.monotonic()
        data = SHARED[:n]
        if not self.status:
            self.head += bytes(data)
            end = self.head.find(b"\r\n\r\n")
            if end < 0:
                if len(self.head) > 16384:
                    self.finish("bad head")
                return
            try:
                self.status = int(self.head.split(b" ", 2)[1])
            except (IndexError, ValueError):
                self.finish("bad head")
                return
            if self.status != 200:
                self.finish(f"status {self.status}")
                return
            body = self.head[end + 4:]
            self.bytes += len(body)
            if self.sse:
                self.events += body.count(b"data:")
            self.head = b""
            return
        self.bytes += n
        if self.sse:
            self.events += bytes(data).count(b"data:")

    def finish(self, reason):
        if not self.done.done():
            self.done.set_result(reason)
        if self.transport:
            self.transport.abort()

    def connection_lost(self, exc):
        if not self.done.done():
            self.done.set_result("closed" if exc is None else "error")


async def stream_client(client, counters, active, stop_at, tls):
    """Keeps one listener (or subscriber) connected until stop_at: a loss is counted, then it reconnects."""
    loop = asyncio.get_running_loop()
    await asyncio.sleep(client["delay"])
    sse = client["kind"] == "sse"
    kind = client["kind"] + ("-https" if client.get("tls") else "")
    accept = "Accept: text/event-stream\r\n" if sse else ("Icy-MetaData: 1\r\n" if client.get("icy") else "")
    request = (f"GET {client['path']} HTTP/1.1\r\nHost: 127.0.0.1:{client['port']}\r\n"
               f"User-Agent: soak/1\r\n{accept}\r\n").encode()
    ever_lost = False
    first = True
    for _ in range(100000):
        if time.monotonic() >= stop_at:
            break
        try:
            _, proto = await asyncio.wait_for(loop.create_connection(
                lambda: Stream(request, sse), "127.0.0.1", client["port"], local_addr=(client["local"], 0),
                ssl=tls if client.get("tls") else None,
                server_hostname="127.0.0.1" if client.get("tls") else None), 15)
        except (OSError, asyncio.TimeoutError, ssl.SSLError) as e:
            counters.add(f"{kind} connect failed ({type(e).__name__})")
            await asyncio.sleep(2)
            continue
        active.add(proto)
        remaining = stop_at - time.monotonic()
        try:
            reason = await asyncio.wait_for(asyncio.shield(proto.done), max(0.1, remaining))
        except asyncio.TimeoutError:
            reason = None
        active.discard(proto)
        counters.add(f"{kind} bytes", proto.bytes)
        counters.add(f"{kind} events", proto.events)
        if reason is None:
            if proto.status == 200:
                counters.add(f"{kind} held to the end")
            proto.transport.abort()
            break
        if proto.status == 200:
            counters.add(f"{kind} lost")
            counters.add(f"{kind} lost: {reason}")
            counters.add(f"{kind} lost on {client['server']}{client['path']}")
            if not ever_lost:
                counters.add(f"{kind} distinct lost")
            ever_lost = True
        else:
            counters.add(f"{kind} refused ({reason})" if not first else f"{kind} first connect refused ({reason})")
        first = False
        await asyncio.sleep(1)


async def read_response(reader, seconds=10):
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), seconds)
    status = int(head.split(b" ", 2)[1])
    match = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    length = int(match.group(1)) if match else 0
    body = await asyncio.wait_for(reader.readexactly(length), seconds) if length else b""
    return status, body


def path_of(uri):
    match = re.match(r"https?://[^/]+(/.*)$", uri)
    return match.group(1) if match else uri


async def hls_player(client, counters, stop_at):
    """A player: the master playlist, then the media playlist every target duration and each new segment
    once, over a keep-alive connection; reconnects (and asks for the master again) when it is dropped."""
    await asyncio.sleep(client["delay"])
    port, mount = client["port"], client["path"]
    host = f"Host: 127.0.0.1:{port}\r\nUser-Agent: soak-hls/1\r\n"
    seen = set()
    for _ in range(10000):
        if time.monotonic() >= stop_at:
            break
        writer = None
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(
                "127.0.0.1", port, local_addr=(client["local"], 0)), 15)
            writer.write(f"GET {mount}/hls.m3u8 HTTP/1.1\r\n{host}\r\n".encode())
            status, body = await read_response(reader)
            counters.add("hls master")
            match = re.search(rb"\n([^#\n][^\n]*lsid[^\n]*)\n", body) if status == 200 else None
            if not match:
                counters.add(f"hls master not usable ({status})")
                await asyncio.sleep(3)
                continue
            media_path = path_of(match.group(1).decode().strip())
            target = 6
            failures = 0
            while time.monotonic() < stop_at and failures < 3:
                started = time.monotonic()
                writer.write(f"GET {media_path} HTTP/1.1\r\n{host}\r\n".encode())
                status, body = await read_response(reader)
                if status != 200:
                    counters.add(f"hls playlist {status}")
                    failures += 1
                else:
                    failures = 0
                    counters.add("hls playlists")
                    text = body.decode(errors="replace")
                    m = re.search(r"#EXT-X-TARGETDURATION:(\d+)", text)
                    if m:
                        target = max(1, int(m.group(1)))
                    for uri in re.findall(r"\n([^#\n][^\n]*)", text):
                        uri = uri.strip()
                        if not uri or uri in seen:
                            continue
                        seen.add(uri)
                        writer.write(f"GET {path_of(uri)} HTTP/1.1\r\n{host}\r\n".encode())
                        seg_status, seg_body = await read_response(reader)
                        if seg_status != 200:
                            counters.add("hls segment errors")
                            counters.add(f"hls segment {seg_status}")
                        else:
                            counters.add("hls segments")
                            counters.add("hls segment bytes", len(seg_body))
                    if len(seen) > 1000:
                        seen = set(list(seen)[-200:])
                await asyncio.sleep(max(0.5, min(target, stop_at - time.monotonic()) -
                                        (time.monotonic() - started)))
            if failures >= 3:
                counters.add("hls master asked again")
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError, IndexError) as e:
            counters.add(f"hls dropped ({type(e).__name__})")
            await asyncio.sleep(1)
        finally:
            if writer:
                writer.close()


async def watch_stalls(active, stop_at):
    # A listener that gets nothing for over 20 s is lost; a subscriber past its keep-alive is too.
    while time.monotonic() < stop_at:
        await asyncio.sleep(1)
        now = time.monotonic()
        for proto in list(active):
            limit = SSE_SILENCE_SECONDS if proto.sse else STALL_SECONDS
            if now - proto.last_rx > limit:
                proto.finish("stall" if proto.status else "no answer")


async def write_status(path, counters, active, stop_at):
    while True:
        current = {}
        for proto in active:
            key = "connected sse" if proto.sse else "connected listeners"
            current[key] = current.get(key, 0) + 1
        with open(path + ".tmp", "w") as f:
            json.dump({"counters": counters.c, "current": current, "time": time.monotonic()}, f)
        os.replace(path + ".tmp", path)
        if time.monotonic() >= stop_at + 5:
            return
        await asyncio.sleep(min(5, max(0.5, stop_at + 5 - time.monotonic())))


async def run_load(clients, stop_at, status_path, cafile):
    counters = Counters()
    active = set()
    tls = ssl.create_default_context(cafile=cafile)
    tls.check_hostname = False
    tls.verify_mode = ssl.CERT_NONE
    status = asyncio.create_task(write_status(status_path, counters, active, stop_at))
    watcher = asyncio.create_task(watch_stalls(active, stop_at))
    tasks = [hls_player(s, counters, stop_at) if s["kind"] == "hls" else stream_client(s, counters, active, stop_at, tls)
             for s in clients]
    try:
        await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True), stop_at - time.monotonic() + 40)
    except asyncio.TimeoutError:
        counters.add("load tasks cut at the deadline")
    watcher.cancel()
    await status


def load_process(clients, stop_at, status_path, cafile):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    asyncio.run(run_load(clients, stop_at, status_path, cafile))


# ---------------------------------------------------------------------------------------------------------
# The servers

def origin_config(root, port, tls_port, cert, key):
    for sub in ("log", "webroot", "adcache", "proxycache"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    mounts = ""
    for name, (_, _, _, _, _, hls) in MOUNTS.items():
        hls_xml = "<hls><enabled>1</enabled><segment-size>96kb</segment-size></hls>" if hls else ""
        mounts += (f"<mount type=\"normal\"><mount-name>{name}</mount-name><username>source</username>"
                   f"<password>{SOURCE_PASSWORD}</password>{hls_xml}</mount>\n")
    path = os.path.join(root, "origin.xml")
    with open(path, "w") as f:
        f.write(f"""<icecast><hostname>127.0.0.1</hostname>
<limits><workers>4</workers><clients>{NOFILE - 1000}</clients></limits>
<authentication><source-password>{SOURCE_PASSWORD}</source-password><admin-password>{ADMIN_PASSWORD}</admin-password></authentication>
<listen-socket><port>{port}</port><bind-address>127.0.0.1</bind-address></listen-socket>
<listen-socket><port>{tls_port}</port><bind-address>127.0.0.1</bind-address><tls>1</tls></listen-socket>
<hls><max-segments-in-playlist>5</max-segments-in-playlist></hls>
{mounts}<paths><logdir>{root}/log</logdir><webroot>{root}/webroot</webroot><adcache>{root}/adcache</adcache>
<proxycache>{root}/proxycache</proxycache><ssl-certificate>{cert}</ssl-certificate><ssl-private-key>{key}</ssl-private-key></paths>
</icecast>
""")
    return path


def edge_config(root, port, origin_port):
    relays = "".join(f"<relay><local-mount>{m}</local-mount><url>http://127.0.0.1:{origin_port}{m}</url></relay>\n"
                     for m in RELAYED)
    return tavlserver.write_config(root, port, relays, workers=2, clients=NOFILE - 1000, name="edge.xml")


def mount_answers(port, mount, seconds):
    """Waits until the mount answers 200 (its source is on); False when it did not in time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.sendall(f"GET {mount} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n".encode())
                head = s.recv(64)
                if b" 200 " in head.split(b"\r\n", 1)[0]:
                    return True
        except OSError:
            pass
        time.sleep(0.3)
    return False


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


def sample(proc):
    try:
        return {"rss_kb": rss_kb(proc.pid), "fds": descriptors(proc.pid), "cpu": cpu_seconds(proc.pid)}
    except OSError:
        return {"rss_kb": 0, "fds": -1, "cpu": 0.0}


def cpu_of(proc):
    try:
        return cpu_seconds(proc.pid)
    except (OSError, TypeError):
        return 0.0


def slope_mb_per_hour(points):
    """Least-squares slope of (seconds, kB) points, in MB per hour."""
    if len(points) < 2:
        return 0.0
    n = len(points)
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    sxx = sum((p[0] - mx) ** 2 for p in points)
    if not sxx:
        return 0.0
    sxy = sum((p[0] - mx) * (p[1] - my) for p in points)
    return sxy / sxx * 3600 / 1024


# ---------------------------------------------------------------------------------------------------------
# Captures

MP3_KBPS = {1: [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
            2: [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160]}
MP3_RATES = {3: [44100, 48000, 32000], 2: [22050, 24000, 16000], 0: [11025, 12000, 8000]}


def mp3_frame_length(b, i):
    if b[i] != 0xFF or b[i + 1] & 0xE0 != 0xE0 or (b[i + 1] >> 1) & 3 != 1:
        return 0
    version, bitrate, rate = (b[i + 1] >> 3) & 3, b[i + 2] >> 4, (b[i + 2] >> 2) & 3
    if version == 1 or bitrate in (0, 15) or rate == 3:
        return 0
    kbps = MP3_KBPS[1 if version == 3 else 2][bitrate]
    return (144 if version == 3 else 72) * kbps * 1000 // MP3_RATES[version][rate] + ((b[i + 2] >> 1) & 1)


def adts_frame_length(b, i):
    if b[i] != 0xFF or b[i + 1] & 0xF6 != 0xF0:
        return 0
    return ((b[i + 3] & 3) << 11) | (b[i + 4] << 3) | (b[i + 5] >> 5)


def trim_tail(path, frame_length):
    """A capture ends where its time ran out, in the middle of a frame: that cut frame is ours, not the
    server's, so the file is cut after its last whole frame. Nothing before it is touched."""
    with open(path, "rb") as f:
        data = f.read()
    i = last_end = 0
    while i + 6 <= len(data):
        n = frame_length(data, i)
        if n >= 7 and i + n <= len(data):
            last_end = i + n
            i += n
        elif n >= 7:
            break
        else:
            i += 1
    if last_end:
        with open(path, "wb") as f:
            f.write(data[:last_end])

def capture(port, mount, tls_context, path, seconds, results, label, kills):
    """Records seconds of a mount (no ICY blocks) to path, then decodes it with ffmpeg -xerror. A mount
    whose encoder is away answers 404 for a few seconds: the capture waits for it (up to 10 s)."""
    if not (mount_answers(port, mount, 10) if not tls_context else True):
        results.append({"label": label, "bytes": 0, "clean": False, "error": "mount away for 10 s",
                        "encoder restart during it": False, "mid-stream ID3": 0})
        return
    for _ in range(20):
        if record(port, mount, tls_context, path, seconds, results, label, kills, last=False):
            return
        time.sleep(0.5)
    record(port, mount, tls_context, path, seconds, results, label, kills, last=True)


def record(port, mount, tls_context, path, seconds, results, label, kills, last):
    """One capture attempt; False (nothing recorded) when the mount answered 404 and this is not the last."""
    started = time.monotonic()
    got = 0
    note = ""
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        s = tls_context.wrap_socket(raw, server_hostname="127.0.0.1") if tls_context else raw
        with s, open(path, "wb") as out:
            s.settimeout(5)
            s.sendall(f"GET {mount} HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: soak-capture/1\r\n\r\n".encode())
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 16384:
                chunk = s.recv(4096)
                if not chunk:
                    break
                head += chunk
            first, _, rest = head.partition(b"\r\n\r\n")
            if b" 200 " not in first.split(b"\r\n", 1)[0]:
                if b" 404 " in first.split(b"\r\n", 1)[0] and not last:
                    return False
                note = "answer " + first.split(b"\r\n", 1)[0].decode(errors="replace")
            else:
                out.write(rest)
                got = len(rest)
                while time.monotonic() - started < seconds:
                    chunk = s.recv(65536)
                    if not chunk:
                        note = "closed early"
                        break
                    out.write(chunk)
                    got += len(chunk)
    except (OSError, ssl.SSLError) as e:
        note = f"{type(e).__name__}: {e}"
    clean = False
    error = note
    if got and not note:
        if path.endswith(".mp3"):
            trim_tail(path, mp3_frame_length)
        elif path.endswith(".aac"):
            trim_tail(path, adts_frame_length)
        try:
            run = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"],
                                 capture_output=True, text=True, timeout=120)
            clean = run.returncode == 0 and not run.stderr.strip()
            error = run.stderr.strip().splitlines()[0] if run.stderr.strip() else (
                "" if run.returncode == 0 else f"exit {run.returncode}")
        except subprocess.TimeoutExpired:
            error = "ffmpeg timed out"
    # A restarted MP3 encoder starts with an ID3 tag and a Xing frame; the server passes them on mid-stream.
    id3 = 0
    if path.endswith(".mp3") and os.path.exists(path):
        with open(path, "rb") as f:
            id3 = f.read()[1:].count(b"ID3\x04")
    ended = time.monotonic()
    restarted = any(started <= t <= ended for t in kills.get(mount, []))
    results.append({"label": label, "bytes": got, "clean": clean, "error": error,
                    "encoder restart during it": restarted, "mid-stream ID3": id3})
    return True


# ---------------------------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--listeners", type=int, default=3000, help="all load connections together")
    parser.add_argument("--binary", default="")
    parser.add_argument("--keep", default="", help="keep the temp tree in this folder")
    parser.add_argument("--captures", type=int, default=20)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    binary = tavlserver.find_tavlocast(args.binary)
    if not binary:
        raise SystemExit("no tavlocast binary (give --binary)")
    random.seed(args.seed)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    nofile = min(NOFILE, hard)

    work = args.keep or tempfile.mkdtemp(prefix="soak.")
    os.makedirs(work, exist_ok=True)
    cert, key = os.path.join(work, "server.pem"), os.path.join(work, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=30)
    port, tls_port, edge_port = free_port(), free_port(), free_port()
    origin_root, edge_root = os.path.join(work, "origin"), os.path.join(work, "edge")
    procs = []
    encoders = {}
    encoder_logs = {}
    try:
        origin = tavlserver.start_tavlocast(binary, origin_config(origin_root, port, tls_port, cert, key), port,
                                            os.path.join(origin_root, "server.out"), nofile=nofile)
        procs.append(origin)

        def start_encoder(mount):
            codec, bitrate, ctype, container, freq, _ = MOUNTS[mount]
            command = tavlserver.encoder_command(port, mount, password=SOURCE_PASSWORD,
                                                 source=f"sine=frequency={freq}:sample_rate=44100", codec=codec,
                                                 bitrate=bitrate, content_type=ctype, container=container)
            if mount not in encoder_logs:
                encoder_logs[mount] = open(os.path.join(origin_root, "log", f"ffmpeg{mount.replace('/', '-')}.log"), "a")
            encoders[mount] = tavlserver.start(command, encoder_logs[mount])

        for mount in MOUNTS:
            start_encoder(mount)
        for mount in MOUNTS:
            if not mount_answers(port, mount, 20):
                raise SystemExit(f"origin mount {mount} did not come up")
        edge = tavlserver.start_tavlocast(binary, edge_config(edge_root, edge_port, port), edge_port,
                                          os.path.join(edge_root, "server.out"), nofile=nofile)
        procs.append(edge)
        for mount in RELAYED:
            if not mount_answers(edge_port, mount, 20):
                raise SystemExit(f"edge mount {mount} did not come up")
        time.sleep(2)
        baseline = {"origin": sample(origin), "edge": sample(edge)}

        # The load: HTTPS, HLS and SSE shares, the rest plain listeners, a tenth of those on the edge.
        total = args.listeners
        n_https, n_hls, n_sse = total // 10, total // 15, total // 15
        n_plain = total - n_https - n_hls - n_sse
        n_edge = n_plain // 10
        names = list(MOUNTS)
        hls_mounts = [m for m in names if MOUNTS[m][5]]
        ramp = min(30.0, args.minutes * 60 / 8)
        clients = []

        def add(kind, server, path, i, **extra):
            client = {"kind": kind, "server": server, "path": path, "delay": random.uniform(0, ramp),
                    "port": edge_port if server == "edge" else (tls_port if extra.get("tls") else port)}
            client.update(extra)
            clients.append(client)

        for i in range(n_plain - n_edge):
            add("listener", "origin", names[i % len(names)], i, icy=i % 2 == 0)
        for i in range(n_edge):
            add("listener", "edge", RELAYED[i % len(RELAYED)], i, icy=i % 2 == 0)
        for i in range(n_https):
            add("listener", "origin", names[i % len(names)], i, tls=True, icy=i % 2 == 0)
        for i in range(n_hls):
            add("hls", "origin", hls_mounts[i % len(hls_mounts)], i)
        for i in range(n_sse):
            if i % 5 == 4:
                add("sse", "edge", RELAYED[i % len(RELAYED)] + "/metadata", i)
            else:
                add("sse", "origin", names[i % len(names)] + "/metadata", i)
        # Each connection from a loopback address of its own block (the server limits HLS ids per address).
        for i, client in enumerate(clients):
            client["local"] = f"127.{10 + i // 60000}.{(i // 250) % 240}.{i % 250 + 1}"
        random.shuffle(clients)

        workers = max(1, min(4, (total + 899) // 900))
        duration = args.minutes * 60
        t0 = time.monotonic()
        stop_at = t0 + duration
        ctx = multiprocessing.get_context("spawn")
        loads = []
        status_paths = []
        for w in range(workers):
            status_path = os.path.join(work, f"load-{w}.json")
            status_paths.append(status_path)
            p = ctx.Process(target=load_process, args=(clients[w::workers], stop_at, status_path, cert), daemon=True)
            p.start()
            loads.append(p)
        print(f"soak: origin :{port} (TLS :{tls_port}), edge :{edge_port}; {len(clients)} connections "
              f"({n_plain - n_edge} plain origin, {n_edge} plain edge, {n_https} HTTPS, {n_hls} HLS, {n_sse} SSE) "
              f"in {workers} load processes; {args.minutes:g} min; tree {work}", flush=True)
        print(f"baseline: origin RSS {baseline['origin']['rss_kb'] / 1024:.1f} MB, {baseline['origin']['fds']} fds; "
              f"edge RSS {baseline['edge']['rss_kb'] / 1024:.1f} MB, {baseline['edge']['fds']} fds", flush=True)

        def load_totals():
            counters, current = {}, {}
            for path in status_paths:
                try:
                    with open(path) as f:
                        data = json.load(f)
                except (OSError, ValueError):
                    continue
                for k, v in data["counters"].items():
                    counters[k] = counters.get(k, 0) + v
                for k, v in data["current"].items():
                    current[k] = current.get(k, 0) + v
            return counters, current

        def lost_of(c):
            return (c.get("listener lost", 0) + c.get("listener-https lost", 0),
                    c.get("listener distinct lost", 0) + c.get("listener-https distinct lost", 0))

        samples = {"origin": [], "edge": []}
        restarts = unexpected_exits = reloads = titles = titles_failed = 0
        down = {}          # mount -> monotonic time to restart it
        kills = {}         # mount -> kill times
        next_kill = t0 + random.uniform(4, 8)
        next_reload = t0 + 60
        next_title = t0 + random.uniform(5, 15)
        next_minute = t0 + 60
        capture_every = max(1.0, (duration - 60) / max(1, args.captures))
        next_capture = t0 + min(45.0, duration / 4)
        captures_started = 0
        capture_threads, capture_results = [], []
        capture_plan = [("origin plain", port, None, "/mp3a"), ("origin HTTPS", tls_port, True, "/mp3b"),
                        ("origin plain", port, None, "/aac"), ("edge plain", edge_port, None, "/mp3a"),
                        ("origin HTTPS", tls_port, True, "/aac"), ("origin plain", port, None, "/ogg"),
                        ("edge plain", edge_port, None, "/aac"), ("origin HTTPS", tls_port, True, "/mp3c")]
        capture_tls = ssl.create_default_context()
        capture_tls.check_hostname = False
        capture_tls.verify_mode = ssl.CERT_NONE
        auth = "Basic " + base64.b64encode(f"source:{SOURCE_PASSWORD}".encode()).decode()
        died = ""
        end_sampled = False
        for _ in range(int(duration * 10) + 100):
            now = time.monotonic()
            if now >= stop_at:
                break
            for name, proc in (("origin", origin), ("edge", edge)):
                if proc.poll() is not None and not died:
                    died = f"{name} exited with {proc.returncode} at {now - t0:.0f} s"
            if died:
                break
            for mount, at in list(down.items()):
                if now >= at:
                    start_encoder(mount)
                    restarts += 1
                    del down[mount]
            for mount, enc in encoders.items():
                if mount not in down and enc.poll() is not None:
                    # An encoder that ended by itself (e.g. turned away) is started again at once.
                    unexpected_exits += 1
                    start_encoder(mount)
            if now >= next_kill:
                up = [m for m in MOUNTS if m not in down]
                if up:
                    mount = random.choice(up)
                    encoders[mount].kill()
                    encoders[mount].wait(10)
                    kills.setdefault(mount, []).append(now)
                    down[mount] = now + random.uniform(1, 3)
                next_kill = now + random.uniform(4, 8)
            if now >= next_reload:
                origin.send_signal(signal.SIGHUP)
                reloads += 1
                next_reload += 60
            if now >= next_title:
                mount = random.choice(names)
                song = urllib.parse.quote(f"Soak Artist - Title {titles + titles_failed + 1}")
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                        s.settimeout(5)
                        s.sendall(f"GET /admin/metadata?mount={mount}&mode=updinfo&song={song} HTTP/1.0\r\n"
                                  f"Host: 127.0.0.1\r\nAuthorization: {auth}\r\n\r\n".encode())
                        answer = s.recv(4096)
                    ok = b" 200 " in answer.split(b"\r\n", 1)[0]
                except OSError:
                    ok = False
                titles += ok
                titles_failed += not ok
                next_title = now + random.uniform(5, 15)
            if captures_started < args.captures and now >= next_capture:
                label, cport, ctls, cmount = capture_plan[captures_started % len(capture_plan)]
                ext = {"mp3": "mp3", "adts": "aac", "ogg": "ogg"}[MOUNTS[cmount][3]]
                path = os.path.join(work, f"capture-{captures_started:02d}.{ext}")
                t = threading.Thread(target=capture, daemon=True,
                                     args=(cport, cmount, capture_tls if ctls else None, path, 20, capture_results,
                                           f"{label} {cmount}", kills))
                t.start()
                capture_threads.append(t)
                captures_started += 1
                next_capture += capture_every
            if now >= next_minute or (not end_sampled and now >= stop_at - 2):
                if now < next_minute:
                    end_sampled = True
                for name, proc in (("origin", origin), ("edge", edge)):
                    samples[name].append((now - t0, sample(proc)))
                c, cur = load_totals()
                lost, distinct = lost_of(c)
                o, e = samples["origin"][-1][1], samples["edge"][-1][1]
                print(f"[{(now - t0) / 60:4.1f} min] connected {cur.get('connected listeners', 0)} listeners, "
                      f"{cur.get('connected sse', 0)} SSE; lost {lost} ({distinct} distinct); "
                      f"HLS segs {c.get('hls segments', 0)} errs {c.get('hls segment errors', 0)}; "
                      f"SSE lost {c.get('sse lost', 0)}; origin {o['rss_kb'] / 1024:.1f} MB {o['fds']} fds "
                      f"cpu {o['cpu']:.0f} s; edge {e['rss_kb'] / 1024:.1f} MB {e['fds']} fds cpu {e['cpu']:.0f} s; "
                      f"restarts {restarts} reloads {reloads} titles {titles}/{titles + titles_failed}; "
                      f"load cpu {sum(cpu_of(p) for p in loads):.0f} s", flush=True)
                if now >= next_minute:
                    next_minute += 60
            time.sleep(0.1)

        end_time = time.monotonic()
        at_end = {n: (samples[n][-1][1] if end_sampled else sample(p)) for n, p in (("origin", origin), ("edge", edge))}
        for p in loads:
            p.join(max(1.0, stop_at + 60 - time.monotonic()))
        for p in loads:
            if p.is_alive():
                print(f"load process {p.pid} did not end in time; stopping it")
                p.terminate()
                p.join(10)
        for t in capture_threads:
            t.join(max(1.0, end_time + 150 - time.monotonic()))
        # Listeners gone: give the servers a moment to close what they hold, then compare with the baseline.
        time.sleep(10)
        after = {"origin": sample(origin), "edge": sample(edge)}
        c, _ = load_totals()

        print("\n== soak results ==")
        if died:
            print(f"SERVER DIED: {died}")
        print(f"run: {(end_time - t0) / 60:.1f} of {args.minutes:g} min")
        lost, distinct = lost_of(c)
        plain_total = n_plain + n_https
        print(f"listeners lost: {lost} losses, {distinct} distinct of {plain_total} plain+HTTPS listeners "
              f"(HTTPS: {c.get('listener-https lost', 0)} losses of {n_https}); held to the end "
              f"{c.get('listener held to the end', 0) + c.get('listener-https held to the end', 0)}")
        print(f"HLS: {n_hls} players, {c.get('hls segments', 0)} segments "
              f"({c.get('hls segment bytes', 0) / 1e6:.1f} MB), {c.get('hls playlists', 0)} media playlists, "
              f"segment errors {c.get('hls segment errors', 0)}; media playlist non-200 "
              f"{sum(v for k, v in c.items() if re.match(r'hls playlist [0-9]', k))}, dropped connections "
              f"{sum(v for k, v in c.items() if k.startswith('hls dropped'))}")
        print(f"SSE: {n_sse} subscribers, lost {c.get('sse lost', 0)} ({c.get('sse distinct lost', 0)} distinct), "
              f"events {c.get('sse events', 0)}")
        print(f"encoder kills+restarts {restarts} (encoders ending by themselves {unexpected_exits}), reloads {reloads}, "
              f"titles {titles} ok / {titles_failed} failed")
        for name in ("origin", "edge"):
            pts = [(t, s["rss_kb"]) for t, s in samples[name] if t >= 120] or [(t, s["rss_kb"]) for t, s in samples[name]]
            b, e, a = baseline[name], at_end[name], after[name]
            print(f"{name}: RSS {b['rss_kb'] / 1024:.1f} MB at start, {e['rss_kb'] / 1024:.1f} MB at end, "
                  f"{a['rss_kb'] / 1024:.1f} MB after listeners left; trend {slope_mb_per_hour(pts):+.1f} MB/h "
                  f"(from minute 2); fds {b['fds']} baseline, {e['fds']} at end, {a['fds']} after listeners left; "
                  f"cpu {a['cpu']:.0f} s")
            print(f"  per minute RSS MB: " + " ".join(f"{s['rss_kb'] / 1024:.0f}" for _, s in samples[name]))
            print(f"  per minute fds:    " + " ".join(str(s["fds"]) for _, s in samples[name]))
        clean = sum(r["clean"] for r in capture_results)
        print(f"decode check: {clean} of {len(capture_results)} captures decode cleanly "
              f"({captures_started} started of {args.captures})")
        for r in capture_results:
            if not r["clean"]:
                print(f"  {r['label']}: {r['bytes']} bytes, restart during it: {r['encoder restart during it']}, "
                      f"mid-stream ID3 tags: {r['mid-stream ID3']}, {r['error']}")
        print("load counters:")
        for k in sorted(c):
            print(f"  {k}: {c[k]}")
        for name, root in (("origin", origin_root), ("edge", edge_root)):
            hits = {}
            for base, _, files in os.walk(os.path.join(root, "log")):
                for fn in files:
                    if fn.startswith("ffmpeg") or not fn.endswith(".log"):
                        continue
                    with open(os.path.join(base, fn), errors="replace") as f:
                        for line in f:
                            if re.search(r"error|fail|crash", line, re.I):
                                text = re.sub(r"\d+", "N", line.strip().split("]", 1)[-1].strip())[:140]
                                hits[text] = hits.get(text, 0) + 1
            print(f"{name} log lines with error/fail/crash: {sum(hits.values())}")
            for text, n in sorted(hits.items(), key=lambda kv: -kv[1])[:12]:
                print(f"  {n:6d}  {text}")
        return 1 if died else 0
    finally:
        tavlserver.stop_all(list(encoders.values()), 5)
        tavlserver.stop_all(procs, 10)
        for f in encoder_logs.values():
            f.close()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
