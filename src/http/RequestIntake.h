#pragma once

// The request codec of one connection, fed the bytes that the connection reads: the request line and
// the header block within the head's bound, a body passed over when its route takes none, and the
// lingering read after a closing answer. It holds no socket: the connection reads into readSpace(),
// reports what arrived with received(), and acts on what the intake answers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/RequestFraming.h"

struct Request;

class RequestIntake {
  public:
    // What the bytes held so far give for the part of the head being read.
    enum class HeadStatus {
        // Not all of it yet: read more.
        More,
        // Taken out of the buffer; whatever follows it stays held.
        Ready,
        // The buffer is full and the part has not ended (414 or 431, see decideOverflow).
        Overflow,
    };
    // The text of a Ready piece lies in the intake's buffer: it stays valid until the next readSpace().
    struct HeadPiece {
        HeadStatus status = HeadStatus::More;
        std::string_view text;
    };

    // How a body that its route does not take is being passed over.
    enum class DropState { More, Done, Malformed, TooLarge };

    // limit bounds the bytes held at once, and so the request line and the header block.
    explicit RequestIntake(std::size_t limit);

    // The room the next read may fill: empty when the buffer is full. While a body of known length is
    // passed over, no larger than what remains of it, so that the next request is never read into it.
    std::span<char> readSpace();
    // The first bytes of the last readSpace() arrived. They are dropped while passing a body of known
    // length or lingering.
    void received(std::size_t bytes);
    std::size_t buffered() const { return end - start; }

    // The request line, with its line feed.
    HeadPiece takeRequestLine();
    // The header block after the request line, up to and with the blank line that ends it ("\r\n\r\n"
    // or "\n\n"; a blank line at its very start is an empty block).
    HeadPiece takeHeaderBlock();

    // Starts passing over the body the framing announces (Length or Chunked), within limit bytes, and
    // takes what is held of it already: a length over the limit is TooLarge at once.
    DropState dropBody(const HeadDecision& framing, uint64_t limit);
    // Passes over what arrived since; More until the body has ended.
    DropState passBody();

    // Up to count of the bytes held, taken out (the first bytes of a body a route reads).
    std::string take(std::size_t count);
    // Every byte held, taken out (the early bytes a hand-over gives its new owner).
    std::vector<uint8_t> takeAll();

    // From now on every byte that arrives is dropped: the read that lets a closing answer reach the
    // client while the client still sends.
    void beginLinger();

    // Whether a connection whose answer ends it may close at once instead of lingering: the client said
    // it sends nothing more (HTTP/1.1 "Connection: close", HTTP/1.0 without keep-alive), its request
    // announced no body, it was not refused with 400, nothing of it is held, and it is not TLS, whose
    // client may still send its closing alert. The bytes unread in the socket are for the caller to ask.
    bool mayCloseAtOnce(const Request& request, bool tls) const;

  private:
    enum class Mode { Head, DropLength, DropChunked, Linger };

    std::string_view heldText() const;
    // Up to count of the bytes held, taken out but left in place (the head's pieces).
    std::string_view takeInPlace(std::size_t count);
    void consume(std::size_t count);

    std::size_t limit;
    // The bytes held are held[start, end); the room of the last readSpace() lies past end.
    std::string held;
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t room = 0;
    Mode mode = Mode::Head;
    uint64_t remaining = 0;
    std::optional<ChunkedBodySkipper> chunks;
};
