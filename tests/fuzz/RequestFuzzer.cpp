// Feeds arbitrary bytes through request intake: request-line classification, the header block, the framing
// decision, the query and the mount-name check, the steps a client controls before any handler runs. The
// framing decision and the header map must agree on which framing lines a head has: where they differ,
// a body could be read one way by the intake and another way by a route. A chunked body passed over
// must end at the same byte however its reads are split, and the request codec, fed the input in reads
// of a size the input picks, must take the same head and leave the same next request as in one read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "HttpHelpers.h"
#include "ServerConfig.h"
#include "routing/RequestClassifier.h"
#include "http/HeaderFields.h"
#include "http/RequestFraming.h"
#include "http/RequestIntake.h"

namespace {

struct IntakeRun {
    RequestIntake::HeadStatus line = RequestIntake::HeadStatus::More;
    RequestIntake::HeadStatus block = RequestIntake::HeadStatus::More;
    std::string head;
    RequestIntake::DropState drop = RequestIntake::DropState::Done;
    // What the codec holds after the request, then what it had not read: the next request.
    std::string rest;

    bool operator==(const IntakeRun&) const = default;
};

constexpr std::size_t intakeLimit = 1024;

// One request through the codec, the input arriving in reads of at most step bytes.
IntakeRun runIntake(const std::string& input, const std::string& httpVersion, std::size_t step) {
    RequestIntake intake(intakeLimit);
    std::size_t fed = 0;
    const auto read = [&] {
        const auto room = intake.readSpace();
        if (fed == input.size() || room.empty()) {
            return false;
        }
        const std::size_t n = std::min({room.size(), input.size() - fed, step});
        std::memcpy(room.data(), input.data() + fed, n);
        intake.received(n);
        fed += n;
        return true;
    };
    IntakeRun run;
    auto piece = intake.takeRequestLine();
    while (piece.status == RequestIntake::HeadStatus::More && read()) {
        piece = intake.takeRequestLine();
    }
    run.line = piece.status;
    run.head = piece.text;
    if (piece.status == RequestIntake::HeadStatus::Ready) {
        piece = intake.takeHeaderBlock();
        while (piece.status == RequestIntake::HeadStatus::More && read()) {
            piece = intake.takeHeaderBlock();
        }
        run.block = piece.status;
        run.head += piece.text;
    }
    if (run.block == RequestIntake::HeadStatus::Ready) {
        run.drop = intake.dropBody(decideFraming(httpVersion, piece.text), 1 << 16);
        while (run.drop == RequestIntake::DropState::More && read()) {
            run.drop = intake.passBody();
        }
    }
    const auto held = intake.takeAll();
    run.rest = std::string(held.begin(), held.end()) + input.substr(fed);
    return run;
}

} // namespace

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
    HeaderFields headers;
    const HeadDecision framing = readHeaderBlock(classified.request.httpVersion, block, headers);
    (void)isValidMountName(classified.request.path);

    const HeadDecision alone = decideFraming(classified.request.httpVersion, block);
    if (alone.verdict != framing.verdict || alone.length != framing.length) {
        __builtin_trap();
    }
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

    // The head the codec takes is the input's own first bytes, within the bound, however it was read.
    const std::string& version = classified.request.httpVersion;
    const IntakeRun oneRead = runIntake(input, version, input.size() + 1);
    const IntakeRun smallReads = runIntake(input, version, size == 0 ? 1 : 1 + data[size - 1] % 64);
    if (!(oneRead == smallReads) || input.compare(0, oneRead.head.size(), oneRead.head) != 0 ||
        (oneRead.line == RequestIntake::HeadStatus::Ready && oneRead.head.substr(0, line.size() + 1) != line + "\n") ||
        (oneRead.line == RequestIntake::HeadStatus::Overflow && input.find('\n') < intakeLimit) ||
        (oneRead.drop == RequestIntake::DropState::More && !oneRead.rest.empty())) {
        __builtin_trap();
    }
    return 0;
}
