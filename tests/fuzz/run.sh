#!/usr/bin/env bash
# Builds the request fuzzer with clang (libFuzzer, ASan, UBSan) and runs it for a bounded time.
#   tests/fuzz/run.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
command -v clang++ >/dev/null || { echo "clang++ is needed: apt-get install clang"; exit 1; }
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVL_FUZZ=ON \
    -DTAVL_SANITIZE=ON -DTAVL_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link"
cmake --build "$build" --target RequestFuzzer
corpus="$build/request-corpus"
mkdir -p "$corpus"
printf 'GET /live HTTP/1.1\nHost: a\n\n' > "$corpus/get"
printf 'SOURCE /live HTTP/1.0\r\nAuthorization: Basic c291cmNlOmhhY2ttZQ==\r\n\r\n' > "$corpus/source"
printf 'GET /admin/metadata?mount=/live&mode=updinfo&song=a%%20b HTTP/1.1\r\n\r\n' > "$corpus/metadata"
printf 'POST /live/manage HTTP/1.1\r\nContent-Length: 3\r\n\r\n' > "$corpus/manage"
printf 'OPTIONS * HTTP/1.1\r\n\r\n' > "$corpus/options"
"$build/tests/fuzz/RequestFuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=5 "$corpus"
