#!/usr/bin/env bash
# Writes the example web root's looped tone (10 s of 440 Hz, MP3 at 128 kbit/s) when it is missing, so
# that `make run` has something to play. Without ffmpeg it says so and leaves the file out.
set -euo pipefail
out="${1:?usage: make-example-tone.sh OUTPUT.mp3}"
if [ -s "$out" ]; then
    exit 0
fi
if ! command -v ffmpeg >/dev/null 2>&1; then
    echo "ffmpeg not found: $out not made (the example mount /tone.mp3 stays silent)" >&2
    exit 0
fi
tmp="$out.tmp.$$"
trap 'rm -f "$tmp"' EXIT
# No ID3 tag and no Xing frame: the file loops seamlessly as a plain run of MP3 frames.
ffmpeg -nostdin -loglevel error -y -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=10" -ac 2 \
    -c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0 -f mp3 "$tmp"
mv "$tmp" "$out"
