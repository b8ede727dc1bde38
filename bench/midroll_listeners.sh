#!/usr/bin/env bash
# A mid-roll break heard by many listeners spread over several workers: runs the adverts integration
# case (the manage API starts a break of two MP3 adverts; every player's capture must switch to the
# adverts at a frame boundary, play them in document order, return to the live audio at a frame boundary
# and decode with ffmpeg -xerror) with more listeners and workers than CI uses, and prints its figures:
# the shortest and longest break heard against the document's length, and how many captures decode.
#
#   bench/midroll_listeners.sh [build-dir] [listeners] [workers]
set -euo pipefail

build=${1:-build}
listeners=${2:-100}
workers=${3:-4}
binary="$build/tests/IntegrationTests"
[ -x "$binary" ] || { echo "build first: make build"; exit 1; }
for tool in ffmpeg curl python3; do
    command -v "$tool" >/dev/null || { echo "$tool is needed"; exit 1; }
done
# Each listener is a curl process and a decode; allow the descriptors for them.
ulimit -n 4096 2>/dev/null || true
start=$(date +%s)
TAVL_MIDROLL_LISTENERS=$listeners TAVL_ADVERTS_WORKERS=$workers \
    "$binary" --gtest_filter='AdvertsTest.MidrollFromTheManageApiReachesEveryListenerInOrderAtFrameBoundaries' \
    | grep -E '^midroll:|^\[  (PASSED|FAILED) |Failure' || true
echo "wall time: $(( $(date +%s) - start )) s for $listeners listeners on $workers workers"
