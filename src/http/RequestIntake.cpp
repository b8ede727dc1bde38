// The request codec of a connection: the head reader over the bytes held, the body drop and the linger.

#include "http/RequestIntake.h"

#include <algorithm>
#include <cstring>

#include "TextChars.h"
#include "http/Request.h"

namespace {

// The first read of a connection takes this much room, as the buffered reads before it did; later ones
// take what the buffer already has.
constexpr std::size_t smallestRead = 512;

// Where the header block ends, just past its blank line, or npos. The block starts right after the
// request line, so a blank line at its very start is an empty block.
std::size_t headerBlockEnd(std::string_view text) {
    if (!text.empty() && text[0] == '\n') {
        return 1;
    }
    if (text.size() >= 2 && text[0] == '\r' && text[1] == '\n') {
        return 2;
    }
    // Only a line feed ends the blank line: the search goes from one to the next.
    for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
        const std::size_t next = i + 1;
        if (next < text.size() && text[next] == '\n') {
            return next + 1;
        }
        if (i > 0 && text[i - 1] == '\r' && text.size() - next >= 2 && text[next] == '\r' && text[next + 1] == '\n') {
            return next + 2;
        }
    }
    return std::string_view::npos;
}

} // namespace

RequestIntake::RequestIntake(std::size_t limitIn) : limit(std::max<std::size_t>(limitIn, 1)) {}

std::span<char> RequestIntake::readSpace() {
    if (mode == Mode::Linger) {
        start = end = 0;
    } else if (start > 0) {
        std::memmove(held.data(), held.data() + start, end - start);
        end -= start;
        start = 0;
    }
    std::size_t space = limit - std::min(limit, end);
    if (mode == Mode::DropLength) {
        space = static_cast<std::size_t>(std::min<uint64_t>(space, remaining));
    }
    room = std::min(space, std::max(smallestRead, held.capacity() - end));
    if (held.size() < end + room) {
        held.resize(end + room);
    }
    return {held.data() + end, room};
}

void RequestIntake::received(std::size_t bytes) {
    bytes = std::min(bytes, room);
    room = 0;
    switch (mode) {
    case Mode::Head:
    case Mode::DropChunked:
        end += bytes;
        break;
    case Mode::DropLength:
        remaining -= std::min<uint64_t>(bytes, remaining);
        break;
    case Mode::Linger:
        break;
    }
}

std::string_view RequestIntake::heldText() const {
    return std::string_view(held).substr(start, end - start);
}

void RequestIntake::consume(std::size_t count) {
    start += std::min(count, end - start);
    if (start == end) {
        start = end = 0;
    }
}

RequestIntake::HeadPiece RequestIntake::takeRequestLine() {
    const std::size_t lineFeed = heldText().find('\n');
    if (lineFeed == std::string_view::npos) {
        return {buffered() >= limit ? HeadStatus::Overflow : HeadStatus::More, {}};
    }
    return {HeadStatus::Ready, takeInPlace(lineFeed + 1)};
}

RequestIntake::HeadPiece RequestIntake::takeHeaderBlock() {
    const std::size_t blockEnd = headerBlockEnd(heldText());
    if (blockEnd == std::string_view::npos) {
        return {buffered() >= limit ? HeadStatus::Overflow : HeadStatus::More, {}};
    }
    return {HeadStatus::Ready, takeInPlace(blockEnd)};
}

RequestIntake::DropState RequestIntake::dropBody(const HeadDecision& framing, uint64_t bodyLimit) {
    if (framing.verdict == HeadVerdict::Length) {
        if (framing.length > bodyLimit) {
            return DropState::TooLarge;
        }
        mode = Mode::DropLength;
        remaining = framing.length;
    } else if (framing.verdict == HeadVerdict::Chunked) {
        mode = Mode::DropChunked;
        chunks.emplace(bodyLimit);
    } else {
        return DropState::Done;
    }
    return passBody();
}

RequestIntake::DropState RequestIntake::passBody() {
    if (mode == Mode::DropLength) {
        const auto taken = std::min<uint64_t>(buffered(), remaining);
        consume(static_cast<std::size_t>(taken));
        remaining -= taken;
        if (remaining > 0) {
            return DropState::More;
        }
        mode = Mode::Head;
        return DropState::Done;
    }
    if (mode != Mode::DropChunked) {
        return DropState::Done;
    }
    // Bytes after the body's end stay held: they are the next request.
    const std::string_view text = heldText();
    consume(chunks->feed(text.data(), text.size()));
    switch (chunks->state()) {
    case ChunkedBodySkipper::State::More:
        return DropState::More;
    case ChunkedBodySkipper::State::Done:
        mode = Mode::Head;
        return DropState::Done;
    case ChunkedBodySkipper::State::Malformed:
        mode = Mode::Head;
        return DropState::Malformed;
    case ChunkedBodySkipper::State::TooLarge:
        mode = Mode::Head;
        return DropState::TooLarge;
    }
    return DropState::Malformed;
}

std::string RequestIntake::take(std::size_t count) {
    std::string text(heldText().substr(0, count));
    consume(text.size());
    return text;
}

std::string_view RequestIntake::takeInPlace(std::size_t count) {
    // consume() moves no byte, and an emptied buffer is written again only from the next readSpace().
    const std::string_view text = heldText().substr(0, count);
    consume(text.size());
    return text;
}

std::vector<uint8_t> RequestIntake::takeAll() {
    const std::string_view text = heldText();
    std::vector<uint8_t> bytes(text.begin(), text.end());
    consume(text.size());
    return bytes;
}

void RequestIntake::beginLinger() {
    mode = Mode::Linger;
    start = end = 0;
}

bool RequestIntake::mayCloseAtOnce(const Request& request, bool tls) const {
    // After a refused request what follows cannot be trusted; a body may still be on its way.
    const auto& headers = request.headers;
    // A name past the short-string size is made once, not for every lookup.
    static const std::string transferEncoding = "transfer-encoding";
    if (tls || request.statusCode == 400 || buffered() != 0 || headers.count("content-length") != 0 ||
        headers.count(transferEncoding) != 0) {
        return false;
    }
    const auto it = headers.find("connection");
    const std::string_view connection = it == headers.end() ? std::string_view() : std::string_view(it->second);
    return request.httpVersion == "HTTP/1.1" ? asciiEqualsIgnoringCase(connection, "close")
                                             : !asciiEqualsIgnoringCase(connection, "keep-alive");
}
