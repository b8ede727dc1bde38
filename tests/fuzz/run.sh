#!/usr/bin/env bash
# Builds a fuzz harness with clang (libFuzzer, ASan, UBSan) and runs it for a bounded time.
#   tests/fuzz/run.sh [seconds] [RequestFuzzer|DispatchFuzzer] [libFuzzer options...]
# RequestFuzzer feeds the intake helpers; DispatchFuzzer sends each input over a loopback connection to a
# real request factory and its sessions. The corpus grows in build-fuzz/<name>-corpus.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
fuzzer=${2:-RequestFuzzer}
shift $(($# < 2 ? $# : 2))
case "$fuzzer" in
RequestFuzzer | DispatchFuzzer) ;;
*) echo "unknown fuzzer: $fuzzer (RequestFuzzer or DispatchFuzzer)"; exit 1 ;;
esac
command -v clang++ >/dev/null || { echo "clang++ is needed: apt-get install clang"; exit 1; }
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVL_FUZZ=ON \
    -DTAVL_SANITIZE=ON -DTAVL_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link"
cmake --build "$build" --target "$fuzzer"

if [ "$fuzzer" = RequestFuzzer ]; then
    corpus="$build/request-corpus"
    mkdir -p "$corpus"
    printf 'GET /live HTTP/1.1\nHost: a\n\n' > "$corpus/get"
    printf 'SOURCE /live HTTP/1.0\r\nAuthorization: Basic c291cmNlOmhhY2ttZQ==\r\n\r\n' > "$corpus/source"
    printf 'GET /admin/metadata?mount=/live&mode=updinfo&song=a%%20b HTTP/1.1\r\n\r\n' > "$corpus/metadata"
    printf 'POST /live/manage HTTP/1.1\r\nContent-Length: 3\r\n\r\n' > "$corpus/manage"
    printf 'OPTIONS * HTTP/1.1\r\n\r\n' > "$corpus/options"
    exec "$build/tests/fuzz/RequestFuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=5 "$@" "$corpus"
fi

# One seed per route. "source:hackme" and "admin:hackme" are the harness's credentials; /backup always
# has a live source, /live falls back to it, /small allows one listener.
corpus="$build/dispatch-corpus"
mkdir -p "$corpus"
good='Authorization: Basic c291cmNlOmhhY2ttZQ=='
admin='Authorization: Basic YWRtaW46aGFja21l'
frame=$(printf '\xff\xfb\x70\x44'; head -c 309 /dev/zero | tr '\0' 'U')
seed() { printf '%b' "$2" > "$corpus/$1"; }
seed source-ok "SOURCE /live HTTP/1.0\r\n$good\r\nContent-Type: audio/mpeg\r\nice-name: a\r\nice-description: b\r\nice-url: http://x\r\nice-genre: g\r\nice-bitrate: 96\r\nice-audio-info: channels=2;samplerate=44100\r\n\r\n"
printf '%s%s%s' "$frame" "$frame" "$frame" >> "$corpus/source-ok"
seed source-bad "SOURCE /live HTTP/1.0\r\nAuthorization: Basic c291cmNlOndyb25n\r\n\r\n"
seed source-none "SOURCE /live HTTP/1.0\r\n\r\n"
seed put-ok "PUT /new.ogg HTTP/1.1\r\nHost: a\r\n$good\r\nContent-Type: audio/ogg\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\nOggS\0"
seed put-kick "PUT /backup HTTP/1.1\r\n$good\r\nice-kick: 1\r\nContent-Type: audio/mpeg\r\n\r\n"
printf '%s%s' "$frame" "$frame" >> "$corpus/put-kick"
seed put-taken "PUT /backup HTTP/1.1\r\n$good\r\nContent-Type: audio/mpeg\r\n\r\n"
seed get-live "GET /backup HTTP/1.1\r\nHost: a\r\nIcy-MetaData: 1\r\nUser-Agent: VLC/3.0\r\nRange: bytes=0-\r\n\r\n"
seed head-live "HEAD /backup HTTP/1.0\r\n\r\n"
seed get-fallback "GET /live HTTP/1.1\r\nHost: a\r\nIcy-MetaData: 1\r\n\r\n"
seed get-idle "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n"
seed get-limited "GET /small HTTP/1.1\r\n\r\n"
seed meta-legacy "GET /admin/metadata?mount=/backup&mode=updinfo&song=Artist%20-%20Title HTTP/1.0\r\n$good\r\nUser-Agent: enc\r\n\r\n"
seed meta-modern "POST /backup/metadata HTTP/1.1\r\n$good\r\nContent-Type: application/json\r\nContent-Length: 27\r\n\r\n{\"title\":\"t\",\"artist\":\"a\"}\n"
seed meta-sse "GET /backup/metadata HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n"
seed meta-history "GET /backup/metadata-history HTTP/1.1\r\n\r\n"
seed health "GET /backup/health HTTP/1.1\r\n\r\nGET /health HTTP/1.1\r\n$admin\r\n\r\n"
seed playlists "GET /backup/listen.m3u HTTP/1.1\r\n\r\nGET /backup/listen.pls HTTP/1.1\r\n\r\nGET /live/listen.xspf HTTP/1.1\r\n\r\n"
seed status "GET /status-json.xsl HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\nGET /status.xsl?mount=/backup HTTP/1.1\r\n\r\n"
seed admin "GET /admin/listclients?mount=/backup HTTP/1.1\r\n$admin\r\n\r\nGET /admin/listmounts HTTP/1.1\r\n$admin\r\n\r\nGET /admin/stats HTTP/1.1\r\nAuthorization: Basic YWRtaW46eA==\r\n\r\n"
seed manage "POST /backup/manage HTTP/1.1\r\n$admin\r\nContent-Length: 11\r\n\r\naction=stop"
seed options "OPTIONS * HTTP/1.1\r\nOrigin: http://x\r\nAccess-Control-Request-Method: GET\r\n\r\n"
seed static "GET /style.css HTTP/1.1\r\nIf-Modified-Since: Tue, 01 Jan 2030 00:00:00 GMT\r\n\r\nGET /sub/a.txt HTTP/1.1\r\nRange: bytes=0-0\r\n\r\nGET /../etc/passwd HTTP/1.1\r\n\r\n"
seed bad "DELETE / HTTP/1.1\r\n\r\n\r\nGET /a%zz HTTP/1.1\r\n\r\n"
exec "$build/tests/fuzz/DispatchFuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -dict=tests/fuzz/http.dict "$@" "$corpus"
