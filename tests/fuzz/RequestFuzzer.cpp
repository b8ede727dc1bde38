// Feeds arbitrary bytes through request intake: request-line classification, the header block, the framing
// decision, the query and the mount-name check, the steps a client controls before any handler runs. The
// framing decision and the header map must agree on which framing lines a head has: where they differ,
// a body could be read one way by the intake and another way by a route. A chunked body passed over
// must end at the same byte however its reads are split.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "HttpHelpers.h"
#include "ServerConfig.h"
#include "routing/RequestClassifier.h"
#include "routing/RequestFraming.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto lineEnd = input.find('\n');
    const std::string line = input.substr(0, lineEnd);
    const std::string block = lineEnd == std::string::npos ? std::string() : input.substr(lineEnd + 1);

    auto classified = classifyRequest(line, *getConfig());
    const int code = static_cast<int>(classified.code);
    if (code < 0 || code > 20) {
        __builtin_trap();
    }
    parseQueryString(classified.request.queryString, classified.request.queryParams);
    std::map<std::string, std::string> headers;
    parseHeaderBlock(block, headers);
    (void)isValidMountName(classified.request.path);

    const HeadDecision framing = decideFraming(classified.request.httpVersion, block);
    const bool length = headers.count("content-length") != 0;
    const bool coding = headers.count("transfer-encoding") != 0;
    switch (framing.verdict) {
    case HeadVerdict::NoBody:
        if (length || coding || framing.length != 0) {
            __builtin_trap();
        }
        break;
    case HeadVerdict::Length:
        if (!length || coding) {
            __builtin_trap();
        }
        break;
    case HeadVerdict::Chunked:
        if (length || !coding || framing.length != 0) {
            __builtin_trap();
        }
        break;
    case HeadVerdict::BadRequest:
    case HeadVerdict::VersionNotSupported:
        if (headVerdictStatus(framing.verdict) == 0) {
            __builtin_trap();
        }
        break;
    default:
        // The overflow verdicts come only from decideOverflow.
        __builtin_trap();
    }
    for (const HeadPart part : {HeadPart::RequestLine, HeadPart::HeaderBlock}) {
        if (headVerdictStatus(decideOverflow(part).verdict) == 0) {
            __builtin_trap();
        }
    }

    // The same bytes as a chunked body: where it ends must not depend on how the reads split it.
    ChunkedBodySkipper whole(1 << 16);
    const std::size_t wholeTaken = whole.feed(input.data(), input.size());
    ChunkedBodySkipper split(1 << 16);
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    std::size_t splitTaken = split.feed(input.data(), cut);
    if (split.state() == ChunkedBodySkipper::State::More) {
        splitTaken += split.feed(input.data() + cut, input.size() - cut);
    }
    if (wholeTaken > input.size() || wholeTaken != splitTaken || whole.state() != split.state() ||
        (whole.state() == ChunkedBodySkipper::State::More && wholeTaken != input.size())) {
        __builtin_trap();
    }
    return 0;
}
