#!/usr/bin/env python3
"""A listener kept across an Ogg Vorbis encoder's reconnect, run many times on loopback: one Tavlocast with a
mount /live.ogg and no fallback, a real ffmpeg Vorbis encoder that goes away (killed in the middle of its
stream, or ending its stream itself, alternately), a second ffmpeg Vorbis encoder that takes the mount a
moment later, and one raw listener (curl) kept throughout. Per run it checks the listener's capture: every
page whole and in order, the second stream starting with its beginning-of-stream page and all its pages
from sequence 0 (no header page skipped), no page of the first stream after the second began (no stale
ring bytes), and that ffmpeg -xerror decodes the whole capture across the reconnect.

Usage: bench/ogg_reconnect_runs.py [build dir] [runs]
"""
import os, shutil, struct, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import tavlserver  # noqa: E402
from tavlserver import free_port  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else "build"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
binary = os.path.join(build, "src", "tavlocast")


def wait_for(path, text, count=1, limit=15.0):
    return tavlserver.wait_for_text(path, text, count, limit) is not None


def encoder(port, noise, seconds, children):
    p = tavlserver.start(tavlserver.encoder_command(
        port, "/live.ogg", seconds, source=f"anoisesrc=color={noise}:sample_rate=44100:amplitude=0.2",
        codec="libvorbis", bitrate="96k", content_type="application/ogg", container="ogg"), subprocess.DEVNULL)
    children.append(p)
    return p


def pages(data):
    """The capture's pages as (offset, serial, sequence, header type, whole), walked from page to page."""
    out, at = [], 0
    while at + 27 <= len(data):
        if data[at:at + 4] != b"OggS":
            out.append((at, None, None, None, False))
            nxt = data.find(b"OggS", at + 1)
            if nxt < 0:
                break
            at = nxt
            continue
        kind = data[at + 5]
        serial, sequence = struct.unpack("<II", data[at + 14:at + 22])
        count = data[at + 26]
        length = 27 + count + sum(data[at + 27:at + 27 + count])
        nxt = data.find(b"OggS", at + 4)
        if nxt >= 0 and nxt < at + length:
            # A page cut short: the next one begins inside it.
            out.append((at, serial, sequence, kind, False))
            at = nxt
            continue
        if at + length > len(data):
            break
        out.append((at, serial, sequence, kind, True))
        at += length
    return out, at


def check(data):
    """Faults found in a capture, and the length of its whole pages."""
    faults = []
    walked, end = pages(data)
    if not walked or walked[0][3] is None or not walked[0][3] & 2:
        faults.append("the capture does not start with a beginning-of-stream page")
    serials, expected = [], {}
    for at, serial, sequence, kind, whole in walked:
        if serial is None:
            faults.append(f"bytes that are no page at {at}")
            continue
        if not whole:
            faults.append(f"page cut short at {at}")
        if kind & 2:
            if serial in expected:
                faults.append(f"stream {serial:#x} begins twice")
            serials.append(serial)
            expected[serial] = 0
        elif serial not in expected:
            faults.append(f"page of stream {serial:#x} (sequence {sequence}) before its beginning at {at}")
            expected[serial] = sequence
            serials.append(serial)
        if serials and serial != serials[-1]:
            faults.append(f"page of the earlier stream {serial:#x} at {at}, after stream {serials[-1]:#x} began")
        if expected.get(serial) != sequence:
            faults.append(f"stream {serial:#x}: sequence {sequence} where {expected.get(serial)} was due, at {at}")
        expected[serial] = sequence + 1
    if len(serials) != 2:
        faults.append(f"{len(serials)} streams in the capture, not 2")
    return faults, end, serials


def decode(path):
    p = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-xerror", "-i", path, "-f", "null",
                        "-"], capture_output=True, text=True, timeout=60)
    # Each stream of a chain counts its time from 0; the null muxer's note about that is no fault.
    noise = [l for l in p.stderr.splitlines() if "non monotonically increasing dts" not in l]
    return p.returncode, noise


def run(index):
    killed = index % 2 == 0
    root = tempfile.mkdtemp(prefix="tavl-oggrc-")
    children = []
    try:
        port = free_port()
        conf = tavlserver.write_config(root, port, '<mount type="normal"><mount-name>/live.ogg</mount-name>'
                                       '<username>source</username><password>hackme</password></mount>',
                                       source_password="hackme")
        out = os.path.join(root, "server.out")
        children.append(tavlserver.start([binary, "-c", conf], out))
        if not wait_for(out, "Running with"):
            return ["the server did not start", f"kept in {root}"], killed
        # The first encoder streams for 6 s unless it is killed earlier.
        first = encoder(port, "pink", 6, children)
        if not wait_for(out, "/live.ogg: Source connected from"):
            return ["the first encoder was not admitted", f"kept in {root}"], killed
        time.sleep(1.5)
        capture = os.path.join(root, "capture.ogg")
        listener = subprocess.Popen(["curl", "-s", "-o", capture, f"http://127.0.0.1:{port}/live.ogg"])
        children.append(listener)
        if killed:
            # Killed at a point that varies from run to run, most likely in the middle of a page.
            time.sleep(2.0 + 0.13 * index)
            first.kill()
        first.wait()
        if not wait_for(out, "/live.ogg: Source disconnected"):
            return ["the first encoder's end was not seen", f"kept in {root}"], killed
        time.sleep(0.3)
        second = encoder(port, "white", 4, children)
        if not wait_for(out, "/live.ogg: Source reconnected from"):
            return ["the second encoder did not take the mount back", f"kept in {root}"], killed
        second.wait()
        time.sleep(0.5)
        listener.terminate()
        listener.wait()
        with open(capture, "rb") as f:
            data = f.read()
        faults, end, serials = check(data)
        whole = os.path.join(root, "whole.ogg")
        with open(whole, "wb") as f:
            f.write(data[:end])
        status, noise = decode(whole)
        if status != 0 or noise:
            faults.append(f"ffmpeg -xerror: status {status}: " + " | ".join(noise[:3]))
        if faults:
            faults.append(f"kept in {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
        return faults, killed
    finally:
        tavlserver.stop_all(children, 0)


failed = 0
for i in range(runs):
    faults, killed = run(i)
    failed += 1 if faults else 0
    how = "killed" if killed else "ended "
    print(f"run {i + 1:2d} ({how}): {'ok' if not faults else 'FAIL: ' + '; '.join(faults)}")
    sys.stdout.flush()
print(f"{runs - failed} of {runs} runs decode across the reconnect")
sys.exit(1 if failed else 0)
