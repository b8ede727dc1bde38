#!/usr/bin/env python3
"""Upstream outages of a two-server relay on loopback: a tavlocast origin fed by ffmpeg, a tavlocast edge
relaying it (persistent relay, no fallback) to N listeners. In each phase the origin's encoder is killed
at a chosen point of the edge's 5-second watchdog cycle, counted from the edge's first "Relay connecting
to" line, and started again after the outage. Per phase it reports how many listeners the edge kept
(still open and receiving audio after the return), how long the origin's source was away (kill to the
new encoder's "Source connected"), the longest silence any listener had, and how long after the origin's
source was back the edge was connected again.

Usage: bench/relay_outage.py [build dir] [listeners] [outage seconds] [phases]
  phases: how many evenly spaced points of the 5-second cycle to run (default 8)
"""
import os, re, selectors, shutil, signal, socket, subprocess, sys, tempfile, threading, time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
listeners = int(sys.argv[2]) if len(sys.argv) > 2 else 100
outage = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
phases = int(sys.argv[4]) if len(sys.argv) > 4 else 8
binary = os.path.join(build, "src", "tavlocast")
cycle = 5.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(root, name, port, extra, children):
    d = os.path.join(root, name)
    for sub in ("log", "webroot/hls", "webroot/art", "adcache", "proxycache"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    conf = os.path.join(d, "conf.xml")
    with open(conf, "w") as f:
        f.write(f"""<icecast><hostname>127.0.0.1</hostname><limits><workers>2</workers><clients>-1</clients></limits>
<authentication><source-password>hackme</source-password></authentication>
<listen-socket><port>{port}</port><bind-address>127.0.0.1</bind-address></listen-socket>
<paths><logdir>{d}/log</logdir><webroot>{d}/webroot</webroot><adcache>{d}/adcache</adcache>
<proxycache>{d}/proxycache</proxycache></paths>{extra}</icecast>""")
    out_path = os.path.join(d, "stdout")
    p = subprocess.Popen([binary, "-c", conf], stdout=open(out_path, "w"), stderr=subprocess.STDOUT)
    children.append(p)
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return out_path
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"{name} did not start")


def encoder(port, children):
    p = subprocess.Popen(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                          "sine=frequency=440:sample_rate=44100", "-t", "600", "-c:a", "libmp3lame", "-b:a",
                          "128k", "-content_type", "audio/mpeg", "-f", "mp3",
                          f"icecast://source:hackme@127.0.0.1:{port}/live"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    children.append(p)
    return p


def count(path, text):
    with open(path) as f:
        return f.read().count(text)


def wait_for(path, text, n=1, limit=20.0, poll=0.01):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if count(path, text) >= n:
            return time.monotonic()
        time.sleep(poll)
    raise SystemExit(f"no {n} x '{text}' in {path}")


class Listeners:
    """N raw listeners read by one thread; records each one's last byte time and longest silence."""

    def __init__(self, port, n):
        self.sel = selectors.DefaultSelector()
        self.state = {}
        request = b"GET /relayed HTTP/1.0\r\nUser-Agent: outage-bench\r\n\r\n"
        now = time.monotonic()
        for i in range(n):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(request)
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ, i)
            self.state[i] = {"sock": s, "last": now, "silence": 0.0, "bytes": 0, "closed": None, "measuring": False}
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            for key, _ in self.sel.select(0.05):
                st = self.state[key.data]
                try:
                    data = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                now = time.monotonic()
                if not data:
                    st["closed"] = now
                    self.sel.unregister(key.fileobj)
                    key.fileobj.close()
                    continue
                if st["measuring"]:
                    st["silence"] = max(st["silence"], now - st["last"])
                st["last"] = now
                st["bytes"] += len(data)

    def measure(self):
        now = time.monotonic()
        for st in self.state.values():
            st["measuring"] = True
            st["last"] = now

    def close(self):
        self.stop = True
        self.thread.join()
        for st in self.state.values():
            if st["closed"] is None:
                st["sock"].close()


def run_phase(index):
    root = tempfile.mkdtemp(prefix="tavl-outage-")
    children = []
    try:
        origin_port, edge_port = free_port(), free_port()
        origin_out = start_server(root, "origin", origin_port,
                                  '<mount type="normal"><mount-name>/live</mount-name><username>source</username>'
                                  '<password>hackme</password></mount>', children)
        source = encoder(origin_port, children)
        wait_for(origin_out, "/live: Source connected from")
        edge_out = start_server(root, "edge", edge_port,
                                f"<relay><local-mount>/relayed</local-mount><url>http://127.0.0.1:{origin_port}/live"
                                "</url></relay>", children)
        cycle_start = wait_for(edge_out, "/relayed: Relay connecting to")
        wait_for(edge_out, "/relayed: Relay connected to")
        time.sleep(1.5)
        group = Listeners(edge_port, listeners)
        time.sleep(3)
        group.measure()
        offset = index * cycle / phases
        drop_at = cycle_start + cycle * (int((time.monotonic() + 1 - cycle_start) / cycle) + 1) + offset
        time.sleep(max(0.0, drop_at - time.monotonic()))
        source.kill()
        source.wait()
        dropped = time.monotonic()
        # The new encoder takes about half a second to connect: started early enough to be back on time.
        time.sleep(max(0.0, outage - 0.5))
        encoder(origin_port, children)
        back = wait_for(origin_out, "/live: Source connected from", 2)
        connected = wait_for(edge_out, "/relayed: Relay connected to", 2, 30)
        before = {i: st["bytes"] for i, st in group.state.items()}
        time.sleep(6)
        group.close()
        kept = sum(1 for i, st in group.state.items() if st["closed"] is None and st["bytes"] > before[i] + 16000)
        silence = max(st["silence"] for st in group.state.values())
        return kept, back - dropped, silence, connected - back
    finally:
        for p in children:
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(root, ignore_errors=True)


print(f"{listeners} listeners, {outage:g} s outage of the origin's source, {phases} phases of the {cycle:g} s cycle")
print("phase  drop at (s into cycle)  source away (s)  kept  longest silence (s)  edge back after source (s)")
for i in range(phases):
    kept, away, silence, reconnect = run_phase(i)
    print(f"{i + 1:5d}  {i * cycle / phases:22.3f}  {away:15.2f}  {kept:4d}  {silence:19.2f}  {reconnect:26.2f}")
    sys.stdout.flush()
