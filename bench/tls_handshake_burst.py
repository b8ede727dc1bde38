#!/usr/bin/env python3
"""A burst of TLS handshakes: N clients connect to a TLS listen socket within a window of W seconds (spread
evenly), each finishes its handshake, asks for /health and reads the status line. Reports how many
completed, how many were reset, closed or timed out, the handshake times (median, p99, max), the server's
CPU over the burst, and the kernel's listen-queue overflow and drop counters (TcpExt ListenOverflows and
ListenDrops from /proc/net/netstat, for the whole machine), so a loss can be told apart: an accept queue
that overflowed, a server that closed, or a load that could not keep up.

The server is started here on a fresh tree with a self-signed certificate (RSA 2048 by default, the usual
station certificate; --key ec for P-256), two workers unless told otherwise. The load runs in --procs
processes, each an asyncio loop with its share of the clients.

    bench/tls_handshake_burst.py --count 1000 --window 2
    bench/tls_handshake_burst.py --count 300 --window 2 --rounds 3 --server-cpus 4-5 --load-cpus 6-7
"""
import argparse
import asyncio
import multiprocessing
import os
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from tavlserver import cpu_seconds, find_tavlocast, free_port, start_tavlocast, stop  # noqa: E402

CLIENT_DEADLINE = 15.0  # seconds for one client's connect, handshake and answer


def listen_counters():
    """TcpExt ListenOverflows and ListenDrops of the machine."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            table = dict(zip(names.split()[1:], (int(v) for v in values.split()[1:])))
            return table.get("ListenOverflows", 0), table.get("ListenDrops", 0)
    return 0, 0


async def one_client(port, context, start_at, results):
    await asyncio.sleep(max(0.0, start_at - time.monotonic()))
    began = time.monotonic()
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port, ssl=context, server_hostname="localhost"), CLIENT_DEADLINE)
        shaken = time.monotonic() - began
        writer.write(b"GET /health HTTP/1.0\r\n\r\n")
        line = await asyncio.wait_for(reader.readline(), CLIENT_DEADLINE)
        writer.close()
        results.append(("ok" if line.startswith(b"HTTP/1.1 ") else "no answer", shaken))
    except ConnectionResetError:
        results.append(("reset", None))
    except asyncio.TimeoutError:
        results.append(("timeout", None))
    except (ssl.SSLError, ConnectionError, OSError, EOFError) as e:
        results.append((type(e).__name__, None))


def load_process(port, offsets, begin, queue):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE

    async def run():
        results = []
        await asyncio.gather(*(one_client(port, context, begin + offset, results) for offset in offsets))
        return results

    queue.put(asyncio.run(run()))


def burst(port, count, window, procs, load_cpus):
    offsets = [window * i / count for i in range(count)]
    begin = time.monotonic() + 1.0  # every process is up before the first client goes
    queue = multiprocessing.Queue()
    workers = []
    for p in range(procs):
        worker = multiprocessing.Process(target=load_process, args=(port, offsets[p::procs], begin, queue))
        worker.start()
        if load_cpus:
            subprocess.run(["taskset", "-pc", load_cpus, str(worker.pid)], stdout=subprocess.DEVNULL, check=False)
        workers.append(worker)
    results = []
    for _ in workers:
        results.extend(queue.get(timeout=window + 2 * CLIENT_DEADLINE + 30))
    for worker in workers:
        worker.join()
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--window", type=float, default=2.0)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--procs", type=int, default=4, help="load processes")
    parser.add_argument("--workers", type=int, default=2, help="server workers")
    parser.add_argument("--key", choices=["rsa", "ec"], default="rsa")
    parser.add_argument("--binary", default="")
    parser.add_argument("--server-cpus", default="")
    parser.add_argument("--load-cpus", default="")
    parser.add_argument("--keep", default="", help="keep the server's tree here")
    args = parser.parse_args()

    binary = find_tavlocast(args.binary)
    if not binary:
        raise SystemExit("no tavlocast found (build it, or give --binary)")
    root = args.keep or tempfile.mkdtemp(prefix="tavl-tls-burst-")
    for sub in ("log", "webroot", "adcache", "proxycache"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    key = ["-newkey", "rsa:2048"] if args.key == "rsa" else ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
    subprocess.run(["openssl", "req", "-x509", *key, "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-keyout", f"{root}/server.key", "-out", f"{root}/server.pem"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port = free_port()
    config = os.path.join(root, "conf.xml")
    with open(config, "w") as f:
        f.write(f"""<icecast><hostname>127.0.0.1</hostname><limits><workers>{args.workers}</workers></limits>
<listen-socket><port>{port}</port><bind-address>127.0.0.1</bind-address><tls>1</tls></listen-socket>
<paths><logdir>{root}/log</logdir><webroot>{root}/webroot</webroot><adcache>{root}/adcache</adcache>
<proxycache>{root}/proxycache</proxycache><ssl-certificate>{root}/server.pem</ssl-certificate>
<ssl-private-key>{root}/server.key</ssl-private-key></paths></icecast>
""")
    server = start_tavlocast(binary, config, port, os.path.join(root, "server.out"), args.server_cpus)
    try:
        print(f"{args.count} TLS handshakes within {args.window} s ({args.key} key, {args.workers} workers, "
              f"{args.procs} load processes)")
        for round_number in range(1, args.rounds + 1):
            overflows, drops = listen_counters()
            cpu = cpu_seconds(server.pid)
            results = burst(port, args.count, args.window, args.procs, args.load_cpus)
            cpu = cpu_seconds(server.pid) - cpu
            overflows2, drops2 = listen_counters()
            outcomes = {}
            for outcome, _ in results:
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
            times = sorted(t for _, t in results if t is not None)
            shake = "no handshake completed"
            if times:
                p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
                shake = (f"handshake median {statistics.median(times) * 1000:.0f} ms, p99 {p99 * 1000:.0f} ms, "
                         f"max {times[-1] * 1000:.0f} ms")
            summary = ", ".join(f"{name} {n}" for name, n in sorted(outcomes.items()))
            print(f"round {round_number}: {summary}; {shake}; server CPU {cpu:.2f} s; "
                  f"listen overflows +{overflows2 - overflows}, drops +{drops2 - drops}")
            time.sleep(6)  # unfinished handshakes of this round end at the server's 5-second limit
    finally:
        stop(server)
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
