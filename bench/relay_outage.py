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
import os, selectors, shutil, socket, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import tavlserver  # noqa: E402
from tavlserver import free_port  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else "build"
listeners = int(sys.argv[2]) if len(sys.argv) > 2 else 100
outage = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
phases = int(sys.argv[4]) if len(sys.argv) > 4 else 8
binary = os.path.join(build, "src", "tavlocast")
cycle = 5.0


def start_server(root, name, port, extra, children):
    p, out = tavlserver.serve(binary, os.path.join(root, name), port, extra, "stdout", poll=0.05, clients=-1,
                              source_password="hackme", subdirs=("webroot/hls", "webroot/art"))
    children.append(p)
    return out


def encoder(port, children):
    p = tavlserver.start(tavlserver.encoder_command(port, "/live", 600), subprocess.DEVNULL)
    children.append(p)
    return p


def wait_for(path, text, n=1, limit=20.0, poll=0.01):
    at = tavlserver.wait_for_text(path, text, n, limit, poll)
    if at is None:
        raise SystemExit(f"no {n} x '{text}' in {path}")
    return at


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
        tavlserver.stop_all(children, 0)
        shutil.rmtree(root, ignore_errors=True)


print(f"{listeners} listeners, {outage:g} s outage of the origin's source, {phases} phases of the {cycle:g} s cycle")
print("phase  drop at (s into cycle)  source away (s)  kept  longest silence (s)  edge back after source (s)")
for i in range(phases):
    kept, away, silence, reconnect = run_phase(i)
    print(f"{i + 1:5d}  {i * cycle / phases:22.3f}  {away:15.2f}  {kept:4d}  {silence:19.2f}  {reconnect:26.2f}")
    sys.stdout.flush()
