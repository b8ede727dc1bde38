#pragma once

// How a request head frames what follows it on the connection: the checks of the version, the Host
// lines and the body framing that every route shares, decided from the head alone so that a body is
// never mistaken for the next request. No connection is needed: the intake and the tests call it alike.

#include <cstdint>
#include <string>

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
HeadDecision decideFraming(const std::string& httpVersion, const std::string& headerBlock);

// The answer to a head that overflowed its buffer.
HeadDecision decideOverflow(HeadPart part);

// The status line parts of a refusing verdict: 400, 414, 431 or 505 and its reason; 0 and "" otherwise.
int headVerdictStatus(HeadVerdict verdict);
const char* headVerdictReason(HeadVerdict verdict);
