#pragma once

// How a request head frames what follows it on the connection: the checks of the version, the Host
// lines and the body framing that every route shares, decided from the head alone so that a body is
// never mistaken for the next request. No connection is needed: the intake and the tests call it alike.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class HeaderFields;

enum class HeadVerdict {
    // Nothing follows the head but the next request.
    NoBody,
    // A body of HeadDecision::length bytes follows.
    Length,
    // A chunked body follows.
    Chunked,
    // 400: framing that can be read two ways, a missing or repeated Host, a malformed version, obs-fold.
    BadRequest,
    // 414: the request line does not fit its buffer.
    UriTooLong,
    // 431: the header block does not fit its buffer.
    HeaderFieldsTooLarge,
    // 505: a well-formed version other than HTTP/1.0 and HTTP/1.1.
    VersionNotSupported,
};

struct HeadDecision {
    HeadVerdict verdict = HeadVerdict::NoBody;
    // The body length of HeadVerdict::Length (0 for an empty body).
    uint64_t length = 0;
};

// The part of a head that filled its buffer before its end arrived.
enum class HeadPart { RequestLine, HeaderBlock };

// Decides the framing from the request line's version (its third word, trimmed) and the header block as
// received (the lines after the request line, blank line included). The block is split into lines the
// way parseHeaderBlock splits it (at every CR and every LF), so both see the same header lines.
// Content-Length: every line and every comma-separated item of it must be 1 to 19 digits and all of them
// the same number. Transfer-Encoding: one line, exactly "chunked" (any letter case), and never together
// with Content-Length.
HeadDecision decideFraming(const std::string& httpVersion, std::string_view headerBlock);

// decideFraming's decision, made in the same pass over the block's lines that adds every field of the block
// to headers as readRequestHeaders does: a refused head still has all its fields read.
HeadDecision readHeaderBlock(const std::string& httpVersion, std::string_view headerBlock, HeaderFields& headers);

// The answer to a head that overflowed its buffer.
HeadDecision decideOverflow(HeadPart part);

// The status line parts of a refusing verdict: 400, 414, 431 or 505 and its reason; 0 and "" otherwise.
int headVerdictStatus(HeadVerdict verdict);
const char* headVerdictReason(HeadVerdict verdict);

// Reads past a chunked body as it arrives, without keeping it, to find where it ends: chunk-size lines
// (hex size, optional extensions), the chunks with their CRLF, the last chunk and the trailer lines up to
// the blank line. Every line ends in CRLF; a line is at most maxLineLength bytes and the whole body, framing
// included, at most the limit given, so a peer cannot keep the reader busy for ever.
class ChunkedBodySkipper {
  public:
    enum class State { More, Done, Malformed, TooLarge };

    static constexpr std::size_t maxLineLength = 4096;

    explicit ChunkedBodySkipper(uint64_t limit) : limit(limit) {}

    // Takes bytes from the front of data and returns how many it took: all of them, unless the body ends
    // (or turns out malformed or too large) inside them. Bytes after the end belong to the next request.
    std::size_t feed(const char* data, std::size_t size);
    State state() const { return current; }

  private:
    enum class Step { SizeDigits, Extension, SizeLF, Data, DataCR, DataLF, Trailer, TrailerLF, EndLF };

    bool fail(State state);

    uint64_t limit;
    uint64_t taken = 0;
    State current = State::More;
    Step step = Step::SizeDigits;
    uint64_t chunkSize = 0;
    int digits = 0;
    std::size_t lineLength = 0;
};
