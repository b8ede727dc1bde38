#!/usr/bin/env bash
# Builds a fuzz harness with clang (libFuzzer, ASan, UBSan) and runs it for a bounded time.
#   tests/fuzz/run.sh [seconds] [fuzzer] [libFuzzer options...]
# The fuzzers (RequestFuzzer when none is named):
#   RequestFuzzer       the intake: request line, header block, framing decision, query, mount name, and the
#                       request codec fed the same bytes in reads of any size
#   DispatchFuzzer      whole requests over a loopback connection to a real request factory and its sessions
#   MetadataFormFuzzer  metadata updates of a live mount over loopback: the GET query and the POST multipart body
#   MultipartFuzzer     the multipart body split, the part names (against the old pattern) and the image check
#   IcyFuzzer           a relay's ICY stream: the demuxer, the block texts and the mid-roll marker
#   PlaylistFuzzer      the origin playlist rewrite and the path splits of the HLS and cache routes
#   OriginAnswerFuzzer  origin answers to the origin cache over loopback: head checks, redirects, bodies, rewrite
#   RedisReplyFuzzer    Redis replies: the bounded reply reader and the reading of a reply as a number
#   AdsDocumentFuzzer   ads documents and metadata "json" fields: the nesting bound and the document's bounds
#   ManageBodyFuzzer    manage request bodies over loopback: the actions and the mid-roll ads document
#   WebhookAnswerFuzzer mid-roll webhook answers (head and ads document) to a live source over loopback
# The build uses TAVL_FUZZ_JOBS parallel jobs (1 unless set); runs started at the same time take turns
# at the build. The corpus grows in build-fuzz/<name>-corpus.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
fuzzer=${2:-RequestFuzzer}
shift $(($# < 2 ? $# : 2))
fuzzers="RequestFuzzer DispatchFuzzer MetadataFormFuzzer MultipartFuzzer IcyFuzzer PlaylistFuzzer OriginAnswerFuzzer RedisReplyFuzzer"
fuzzers+=" AdsDocumentFuzzer ManageBodyFuzzer WebhookAnswerFuzzer"
case " $fuzzers " in
*" $fuzzer "*) ;;
*) echo "unknown fuzzer: $fuzzer (one of: $fuzzers)"; exit 1 ;;
esac
command -v clang++ >/dev/null || { echo "clang++ is needed: apt-get install clang"; exit 1; }
build=build-fuzz
mkdir -p "$build"
(
    flock 9
    CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVL_FUZZ=ON \
        -DTAVL_SANITIZE=ON -DTAVL_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
    cmake --build "$build" -j "${TAVL_FUZZ_JOBS:-1}" --target "$fuzzer"
) 9>"$build/.build-lock"
binary="$build/tests/fuzz/$fuzzer"
seed() { printf '%b' "$2" > "$corpus/$1"; }

if [ "$fuzzer" = RequestFuzzer ]; then
    corpus="$build/request-corpus"
    mkdir -p "$corpus"
    printf 'GET /live HTTP/1.1\nHost: a\n\n' > "$corpus/get"
    printf 'SOURCE /live HTTP/1.0\r\nAuthorization: Basic c291cmNlOmhhY2ttZQ==\r\n\r\n' > "$corpus/source"
    printf 'GET /admin/metadata?mount=/live&mode=updinfo&song=a%%20b HTTP/1.1\r\n\r\n' > "$corpus/metadata"
    printf 'POST /live/manage HTTP/1.1\r\nContent-Length: 3\r\n\r\n' > "$corpus/manage"
    printf 'OPTIONS * HTTP/1.1\r\n\r\n' > "$corpus/options"
    printf 'GET /live HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\ncontent-length: 5, 5\r\n\r\n' > "$corpus/length"
    printf 'PUT /live HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n' > "$corpus/chunked"
    printf 'GET / HTTP/1.0\nX: a\r b\n\tContent-Length: 1\n\n' > "$corpus/fold"
    printf 'GET / HTTP/9.9\r\nHost: a\r\nHost: b\r\n\r\n' > "$corpus/version"
    exec "$binary" -max_total_time="$seconds" -max_len=4096 -timeout=5 "$@" "$corpus"
fi

# A multipart body of the POST metadata form (boundary "B"): a title, the artist and title fields, and
# an image part.
form='--B\r\nContent-Disposition: form-data; name="song"\r\n\r\nArtist - Title TAVD1500\r\n'
form+='--B\r\nContent-Disposition: form-data; name="artist"\r\n\r\nA\r\n'
form+='--B\r\nContent-Disposition: form-data; name="title"\r\n\r\nT\r\n'
form+='--B\r\nContent-Disposition: form-data; name="art"; filename="a.png"\r\nContent-Type: image/png\r\n\r\n'
form+='\x89PNG\r\n\x1a\n0000\r\n--B--\r\n'
playlist='#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nhttp://o:8000/hls/live/segment_1700000000_1.aac\n'
playlist+='#EXTINF:2.0,\r\nHTTPS://o/hls/h/segment_2.aac\r\nhttp://o:8000/live/hls.m3u8?lsid=4\n'

# JSON nested depth levels deep ({"ads": [[...]]}), as plain text or (with "form") percent-encoded.
nested() { python3 -c 'import sys; d=int(sys.argv[1]); t="{\"ads\": "+"["*(d-2)+"{}"+"]"*(d-2)+"}"
print(t.replace("{","%7B").replace("}","%7D").replace("[","%5B").replace("]","%5D").replace("\"","%22").replace(" ","+") if sys.argv[2:] else t, end="")' "$@"; }
advert='{"ads": [{"url": "http://127.0.0.1:1/a.mp3", "duration_msec": 1500, "title": "A"}, {"url": "http://127.0.0.1:1/b.mp3", "duration_msec": 2500}]}'

case "$fuzzer" in
AdsDocumentFuzzer)
    corpus="$build/ads-document-corpus"
    mkdir -p "$corpus"
    seed advert "$advert"
    seed object-of-adverts '{"ads": {"b": {"url": "http://127.0.0.1:1/b", "duration_msec": 2}, "a": {"url": "http://127.0.0.1:1/a", "duration_msec": 1.5}}}'
    seed metadata '{"artist": "A", "title": "T [live] {x}", "album": "\"q\""}'
    nested 32 > "$corpus/at-the-bound"
    nested 33 > "$corpus/over-the-bound"
    nested 30000 > "$corpus/deep"
    exec "$binary" -max_total_time="$seconds" -max_len=65536 -timeout=5 -dict=tests/fuzz/content.dict "$@" "$corpus"
    ;;
ManageBodyFuzzer)
    corpus="$build/manage-body-corpus"
    mkdir -p "$corpus"
    form=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote_plus(sys.argv[1]), end="")' "$advert")
    seed midroll "action=midroll&json=$form"
    seed kick 'action=kick'
    seed move 'action=movelisteners&dest=/live'
    printf 'action=midroll&json=%s' "$(nested 33 form)" > "$corpus/over-the-bound"
    printf 'action=midroll&json=%s' "$(nested 4000 form)" > "$corpus/deep"
    exec "$binary" -max_total_time="$seconds" -max_len=16384 -timeout=10 -dict=tests/fuzz/content.dict "$@" "$corpus"
    ;;
WebhookAnswerFuzzer)
    corpus="$build/webhook-answer-corpus"
    mkdir -p "$corpus"
    seed ok "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n$advert"
    seed refused 'HTTP/1.1 500 Internal Server Error\r\n\r\n{}'
    { printf 'HTTP/1.1 200 OK

'; nested 33; } > "$corpus/over-the-bound"
    { printf 'HTTP/1.1 200 OK

'; nested 8000; } > "$corpus/deep"
    exec "$binary" -max_total_time="$seconds" -max_len=16384 -timeout=10 -dict=tests/fuzz/content.dict "$@" "$corpus"
    ;;
MetadataFormFuzzer)
    # The first byte picks the form: even a GET query, odd a POST body; bit 1 gives the whole query or
    # Expect: 100-continue.
    corpus="$build/metadata-form-corpus"
    mkdir -p "$corpus"
    seed get-song '\x00song=Artist%20-%20Title&url=http://x/a.png'
    seed get-artist '\x00artist=A&title=T%20TAVD1500&json=%7B%22album%22%3A%22x%22%7D'
    seed get-whole '\x02mount=/backup&mode=updinfo_auth&song=x'
    seed post-form "\\x01$form"
    seed post-continue "\\x03$form"
    exec "$binary" -max_total_time="$seconds" -max_len=4096 -timeout=10 -dict=tests/fuzz/content.dict "$@" "$corpus"
    ;;
MultipartFuzzer)
    corpus="$build/multipart-corpus"
    mkdir -p "$corpus"
    seed form "multipart/form-data; boundary=B\\n$form"
    seed quoted 'multipart/form-data; boundary="a b"\n--a b\r\nContent-Disposition: form-data; name="x"\r\n\r\ny\r\n--a b--'
    seed open-quote 'multipart/form-data; boundary=B\n--B\r\nContent-Disposition: form-data; name="xxxxxxxx\r\n\r\nv\r\n--B--'
    exec "$binary" -max_total_time="$seconds" -max_len=16384 -timeout=5 -dict=tests/fuzz/content.dict "$@" "$corpus"
    ;;
IcyFuzzer)
    # Byte 0: the low two bits are the high bits of the interval, the rest gives the read size; byte 1
    # the low bits of the interval. Then the stream: audio, and a length byte and its block after every
    # interval.
    corpus="$build/icy-corpus"
    mkdir -p "$corpus"
    block() {
        local units=$(((${#1} + 15) / 16))
        printf '\\x%02x%s' "$units" "$1"
        for ((i = ${#1}; i < units * 16; ++i)); do printf '\\0'; done
    }
    seed two-blocks "\\x40\\x10AAAAAAAAAAAAAAAA$(block "StreamTitle='Artist - Title TAVD1500';StreamUrl='http://x/a.png';")BBBBBBBBBBBBBBBB$(block "StreamTitle='B';")CC"
    seed json "\\x04\\x08AAAAAAAA$(block "StreamTitle='x';StreamUrl='';json='{\"artwork_url\":\"http://o/art/live/a.png\",\"art_content_type\":\"image/png\"}';")"
    seed no-semicolon "\\x00\\x04AAAA$(block "StreamTitle='ab'")"
    exec "$binary" -max_total_time="$seconds" -max_len=16384 -timeout=5 -dict=tests/fuzz/content.dict "$@" "$corpus"
    ;;
PlaylistFuzzer)
    corpus="$build/playlist-corpus"
    mkdir -p "$corpus"
    seed media "$playlist"
    seed master '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=128000\nhttp://o:8000/live/hls.m3u8?lsid=1\n'
    seed paths '/hls/radio/segment_1.aac\n/art/radio/a.png\r/live/hls.m3u8'
    exec "$binary" -max_total_time="$seconds" -max_len=8192 -timeout=5 -dict=tests/fuzz/content.dict "$@" "$corpus"
    ;;
OriginAnswerFuzzer)
    # The first byte picks the object (0 playlist, 1 segment, 2 artwork, modulo 3); the rest is the answer.
    corpus="$build/origin-answer-corpus"
    mkdir -p "$corpus"
    length=$(printf '%b' "$playlist" | wc -c)
    seed playlist "\\x00HTTP/1.1 200 OK\\r\\nContent-Type: application/vnd.apple.mpegurl\\r\\nContent-Length: $length\\r\\nCache-Control: max-age=1\\r\\n\\r\\n$playlist"
    seed segment '\x01HTTP/1.0 200 OK\r\nContent-Type: audio/aac\r\nContent-Length: 8\r\n\r\n\xff\xf1\x50\x80\x01\x1f\xfc\x00'
    seed segment-short '\x01HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 99\r\n\r\nabc'
    seed artwork '\x02HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 8\r\n\r\n\x89PNG\r\n\x1a\n'
    seed redirect '\x01HTTP/1.1 302 Found\r\nLocation: http://elsewhere/x\r\n\r\n'
    seed icy '\x01ICY 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 2\r\n\r\nab'
    seed not-found '\x00HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n'
    exec "$binary" -max_total_time="$seconds" -max_len=8192 -timeout=10 -dict=tests/fuzz/content.dict "$@" "$corpus"
    ;;
RedisReplyFuzzer)
    # Byte 0 gives the read size less one; then the replies as the server sends them.
    corpus="$build/redis-reply-corpus"
    mkdir -p "$corpus"
    seed values '\x03+OK\r\n:42\r\n$2\r\n75\r\n$-1\r\n-ERR wrong\r\n$3\r\n+5x\r\n'
    seed nested '\x10*2\r\n*2\r\n:1\r\n$1\r\na\r\n*-1\r\n*0\r\n'
    seed huge-array '\x00*2147483647\r\n:1\r\n:2\r\n:3\r\n'
    seed huge-string '\x08$999999999\r\nabc'
    exec "$binary" -max_total_time="$seconds" -max_len=8192 -timeout=5 "$@" "$corpus"
    ;;
esac

# DispatchFuzzer: one seed per route. "source:hackme" and "admin:hackme" are the harness's credentials;
# /backup always has a live source, /live falls back to it, /small allows one listener.
corpus="$build/dispatch-corpus"
mkdir -p "$corpus"
good='Authorization: Basic c291cmNlOmhhY2ttZQ=='
admin='Authorization: Basic YWRtaW46aGFja21l'
frame=$(printf '\xff\xfb\x70\x44'; head -c 309 /dev/zero | tr '\0' 'U')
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
seed meta-form "POST /backup/metadata HTTP/1.1\r\n$good\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 60\r\n\r\n--B\r\nContent-Disposition: form-data; name=\"song\"\r\n\r\nx\r\n--B--"
seed meta-history "GET /backup/metadata-history HTTP/1.1\r\n\r\n"
seed health "GET /backup/health HTTP/1.1\r\n\r\nGET /health HTTP/1.1\r\n$admin\r\n\r\n"
seed playlists "GET /backup/listen.m3u HTTP/1.1\r\n\r\nGET /backup/listen.pls HTTP/1.1\r\n\r\nGET /live/listen.xspf HTTP/1.1\r\n\r\n"
seed status "GET /status-json.xsl HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\nGET /status.xsl?mount=/backup HTTP/1.1\r\n\r\n"
seed admin "GET /admin/listclients?mount=/backup HTTP/1.1\r\n$admin\r\n\r\nGET /admin/listmounts HTTP/1.1\r\n$admin\r\n\r\nGET /admin/stats HTTP/1.1\r\nAuthorization: Basic YWRtaW46eA==\r\n\r\n"
seed manage "POST /backup/manage HTTP/1.1\r\n$admin\r\nContent-Length: 11\r\n\r\naction=stop"
seed options "OPTIONS * HTTP/1.1\r\nOrigin: http://x\r\nAccess-Control-Request-Method: GET\r\n\r\n"
seed static "GET /style.css HTTP/1.1\r\nIf-Modified-Since: Tue, 01 Jan 2030 00:00:00 GMT\r\n\r\nGET /sub/a.txt HTTP/1.1\r\nRange: bytes=0-0\r\n\r\nGET /../etc/passwd HTTP/1.1\r\n\r\n"
seed bad "DELETE / HTTP/1.1\r\n\r\n\r\nGET /a%zz HTTP/1.1\r\n\r\n"
exec "$binary" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -dict=tests/fuzz/http.dict "$@" "$corpus"
