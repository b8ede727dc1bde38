// The request codec fed bytes as a connection would read them: heads, their bounds, bodies passed over,
// what stays for the next request, and the close after an answer.

#include "http/RequestIntake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "http/Request.h"

namespace {

// The client's side: each piece is one arrival, which a read takes as far as the room allows.
class Arrivals {
  public:
    explicit Arrivals(const std::vector<std::string>& pieces) : pending(pieces.begin(), pieces.end()) {}

    // One read into the intake; false when the client has sent everything (the connection's end).
    bool readInto(RequestIntake& intake) {
        // Empty pieces are dropped rather than delivered as reads of zero bytes. A piece that was
        // read completely also stays in the queue as an empty string until this loop removes it.
        while (!pending.empty() && pending.front().empty()) {
            pending.pop_front();
        }
        if (pending.empty()) {
            return false;
        }
        // The intake decides how much may arrive. When it offers no room the result is false as
        // well, which ends the caller's loop instead of repeating reads that bring nothing.
        const auto room = intake.readSpace();
        if (room.empty()) {
            return false;
        }
        std::string& piece = pending.front();
        // A piece longer than the room is delivered in parts: the remainder stays at the front of
        // the queue for the next read.
        const std::size_t n = std::min(room.size(), piece.size());
        std::memcpy(room.data(), piece.data(), n);
        piece.erase(0, n);
        // The bytes are copied into the intake's own space first; this call then tells it how many
        // of them are filled.
        intake.received(n);
        return true;
    }

    // Joins what is left in order of arrival, beginning with the remainder of a piece that was
    // read in part.
    std::string unread() const {
        std::string rest;
        for (const auto& piece : pending) {
            rest += piece;
        }
        return rest;
    }

  private:
    std::deque<std::string> pending;
};

struct IntakeOutcome {
    std::string line;
    std::string block;
    // "head", "414", "431", a refusing status, "dropped", "malformed", "too large" or "cut short".
    std::string result;
    // What the intake still holds and what the client sent that was not read yet: the next request.
    std::string rest;
};

// Takes the text after the last space and strips the line end, so "GET / HTTP/1.0\r\n" gives
// "HTTP/1.0". Without a space, rfind gives npos, and npos + 1 wraps to 0, so the whole line is
// used.
std::string versionOf(const std::string& line) {
    std::string version = line.substr(line.rfind(' ') + 1);
    version.erase(std::remove_if(version.begin(), version.end(), [](char c) { return c == '\r' || c == '\n'; }),
                  version.end());
    return version;
}

// The connection's loop over one request: head, framing, the body passed over as by a route that
// takes none.
IntakeOutcome runRequest(std::size_t limit, const std::vector<std::string>& pieces, uint64_t bodyLimit) {
    RequestIntake intake(limit);
    Arrivals client(pieces);
    IntakeOutcome out;
    // Ends the run. The bytes held by the intake arrived before those the client still has, so
    // they come first in rest. takeAll takes them out of the intake, so this is called once, as
    // the last step.
    const auto finish = [&](std::string result) {
        out.result = std::move(result);
        const auto held = intake.takeAll();
        out.rest = std::string(held.begin(), held.end()) + client.unread();
        return out;
    };

    // Tried before the first read and again after each one. More means that the line has not ended
    // yet, and the loop also stops when the client has nothing left.
    auto line = intake.takeRequestLine();
    while (line.status == RequestIntake::HeadStatus::More && client.readInto(intake)) {
        line = intake.takeRequestLine();
    }
    if (line.status == RequestIntake::HeadStatus::Overflow) {
        return finish("414");
    }
    out.line = line.text;
    // The read that completed the request line may have brought the whole block with it, so the
    // intake is asked before the client is.
    auto block = intake.takeHeaderBlock();
    while (block.status == RequestIntake::HeadStatus::More && client.readInto(intake)) {
        block = intake.takeHeaderBlock();
    }
    if (block.status == RequestIntake::HeadStatus::Overflow) {
        return finish("431");
    }
    // Still More after the loop means that no further bytes could be read, so the head stays
    // incomplete.
    if (block.status == RequestIntake::HeadStatus::More) {
        return finish("cut short");
    }
    out.block = block.text;

    const HeadDecision framing = decideFraming(versionOf(out.line), block.text);
    // A status other than 0 is a refusal, and its number is the result. It is checked before the
    // body is touched, so the bytes after a refused head stay in rest.
    if (headVerdictStatus(framing.verdict) != 0) {
        return finish(std::to_string(headVerdictStatus(framing.verdict)));
    }
    if (framing.verdict == HeadVerdict::NoBody) {
        return finish("head");
    }
    // Starts with the body bytes that came along with the head; passBody then goes on after each
    // further read. The limit is given once, here.
    auto drop = intake.dropBody(framing, bodyLimit);
    while (drop == RequestIntake::DropState::More && client.readInto(intake)) {
        drop = intake.passBody();
    }
    switch (drop) {
    case RequestIntake::DropState::Done:
        return finish("dropped");
    case RequestIntake::DropState::Malformed:
        return finish("malformed");
    case RequestIntake::DropState::TooLarge:
        return finish("too large");
    // Reached when the client ended inside the body, which is reported as "cut short" below the
    // switch.
    case RequestIntake::DropState::More:
        break;
    }
    return finish("cut short");
}

// One piece per byte makes every position in the text a boundary between two reads.
std::vector<std::string> bytewise(const std::string& text) {
    std::vector<std::string> pieces;
    for (const char c : text) {
        pieces.emplace_back(1, c);
    }
    return pieces;
}

} // namespace

TEST(RequestIntakeTest, HeadsAndBodiesAreReadToTheirEndAndTheNextRequestIsKept) {
    const std::string next = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string chunked = "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Row {
        const char* label;
        std::size_t limit;
        std::vector<std::string> pieces;
        uint64_t bodyLimit;
        std::string line;
        std::string block;
        std::string result;
        std::string rest;
    };
    // The bounds are exact: "GET / HTTP/1.0\r\n" is 16 bytes and passes with a limit of 16. A
    // request line that is too long is not consumed, so it appears whole in rest. A length of 101
    // against a limit of 100 is refused at once and leaves "body" unread, while the chunk size ff,
    // 255 in decimal, is known only after its line has been taken, so nothing remains.
    const std::vector<Row> rows = {
        {"head in one read", 8192, {"GET / HTTP/1.1\r\nHost: a\r\n\r\n"}, 100, "GET / HTTP/1.1\r\n", "Host: a\r\n\r\n",
         "head", ""},
        {"head byte by byte, pipelined request kept", 8192, bytewise("GET / HTTP/1.1\r\nHost: a\r\n\r\n" + next), 100,
         "GET / HTTP/1.1\r\n", "Host: a\r\n\r\n", "head", next},
        {"line feeds alone", 8192, {"GET / HTTP/1.0\nA: b\n\nrest"}, 100, "GET / HTTP/1.0\n", "A: b\n\n", "head",
         "rest"},
        {"blank line right after the request line", 8192, {"GET / HTTP/1.0\r\n\r\nrest"}, 100, "GET / HTTP/1.0\r\n",
         "\r\n", "head", "rest"},
        {"request line that fills the buffer", 16, {"GET / HTTP/1.0\r\n\r\n"}, 100, "GET / HTTP/1.0\r\n", "\r\n",
         "head", ""},
        {"request line over the bound", 16, {"GET /0123456789abcdef HTTP/1.0\r\n"}, 100, "", "", "414",
         "GET /0123456789abcdef HTTP/1.0\r\n"},
        {"header block over the bound", 40, {"GET / HTTP/1.0\r\n", "X-Long: " + std::string(40, 'x') + "\r\n\r\n"},
         100, "GET / HTTP/1.0\r\n", "", "431", "X-Long: " + std::string(40, 'x') + "\r\n\r\n"},
        {"connection ends inside the head", 8192, {"GET / HTTP/1.0\r\nHost"}, 100, "GET / HTTP/1.0\r\n", "",
         "cut short", "Host"},
        {"refused head", 8192, {"GET / HTTP/1.1\r\n\r\n"}, 100, "GET / HTTP/1.1\r\n", "\r\n", "400", ""},
        {"length body with the head", 8192, {"POST /x HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello" + next}, 100,
         "POST /x HTTP/1.0\r\n", "Content-Length: 5\r\n\r\n", "dropped", next},
        // A read past the body's end would drop the start of the next request with the body.
        {"length body in later reads", 8192, {"POST /x HTTP/1.0\r\nContent-Length: 5\r\n\r\nhe", "llo" + next}, 100,
         "POST /x HTTP/1.0\r\n", "Content-Length: 5\r\n\r\n", "dropped", next},
        {"length body over the limit", 8192, {"POST /x HTTP/1.0\r\nContent-Length: 101\r\n\r\nbody"}, 100,
         "POST /x HTTP/1.0\r\n", "Content-Length: 101\r\n\r\n", "too large", "body"},
        {"length body cut short", 8192, {"POST /x HTTP/1.0\r\nContent-Length: 50\r\n\r\nhello"}, 100,
         "POST /x HTTP/1.0\r\n", "Content-Length: 50\r\n\r\n", "cut short", ""},
        {"chunked body byte by byte", 8192, bytewise(chunked + "5;x=y\r\nhello\r\n0\r\nT: v\r\n\r\n" + next), 100,
         "POST /x HTTP/1.1\r\n", "Host: a\r\nTransfer-Encoding: chunked\r\n\r\n", "dropped", next},
        {"chunked body without CR", 8192, {chunked + "5\nhello\r\n0\r\n\r\n"}, 100, "POST /x HTTP/1.1\r\n",
         "Host: a\r\nTransfer-Encoding: chunked\r\n\r\n", "malformed", "hello\r\n0\r\n\r\n"},
        {"chunked body over the limit", 8192, {chunked + "ff\r\n"}, 100, "POST /x HTTP/1.1\r\n",
         "Host: a\r\nTransfer-Encoding: chunked\r\n\r\n", "too large", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const IntakeOutcome out = runRequest(row.limit, row.pieces, row.bodyLimit);
        EXPECT_EQ(out.result, row.result);
        EXPECT_EQ(out.line, row.line);
        EXPECT_EQ(out.block, row.block);
        EXPECT_EQ(out.rest, row.rest);
    }
}

// The plain HTTP/1.0 row closes at once, and the HTTP/1.0 rows after it each change one thing that
// forbids this: keep-alive, an announced body, a 400, TLS or bytes still held. A new condition is
// best added in the same way.
TEST(RequestIntakeTest, AnAnswerThatEndsTheConnectionClosesAtOnceOnlyWhenTheClientSentItsLast) {
    struct Row {
        const char* label;
        std::string version;
        std::map<std::string, std::string> headers;
        int status;
        bool tls;
        std::string held;
        bool closesAtOnce;
    };
    const std::vector<Row> rows = {
        {"HTTP/1.1 close", "HTTP/1.1", {{"connection", "Close"}}, 200, false, "", true},
        {"HTTP/1.1 without close", "HTTP/1.1", {}, 200, false, "", false},
        {"HTTP/1.0 plain", "HTTP/1.0", {}, 200, false, "", true},
        {"HTTP/1.0 keep-alive", "HTTP/1.0", {{"connection", "Keep-Alive"}}, 200, false, "", false},
        {"a body announced", "HTTP/1.0", {{"content-length", "3"}}, 200, false, "", false},
        {"a chunked body announced", "HTTP/1.0", {{"transfer-encoding", "chunked"}}, 200, false, "", false},
        {"refused with 400", "HTTP/1.0", {}, 400, false, "", false},
        {"over TLS", "HTTP/1.0", {}, 200, true, "", false},
        {"bytes still held", "HTTP/1.0", {}, 200, false, "GET", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        RequestIntake intake(64);
        // An empty held string is skipped by readInto and leaves the intake empty. "GET" stays
        // buffered as the start of something unanswered.
        Arrivals client({row.held});
        client.readInto(intake);
        Request request;
        request.httpVersion = row.version;
        request.headers = row.headers;
        request.statusCode = row.status;
        EXPECT_EQ(intake.mayCloseAtOnce(request, row.tls), row.closesAtOnce);
    }
}

TEST(RequestIntakeTest, LingerDropsWhatArrivesAndKeepsReading) {
    RequestIntake intake(16);
    // The first piece is 16 bytes, exactly the intake's limit, so lingering begins with a full
    // buffer that must be emptied before anything else can be read.
    Arrivals client({"GET / HTTP/1.0\r\n", std::string(100, 'x')});
    client.readInto(intake);
    intake.beginLinger();
    EXPECT_EQ(intake.buffered(), 0U);
    // More than the head's bound arrives: a full buffer would stop the read and the close would reset.
    for (int i = 0; i < 10 && !client.unread().empty(); ++i) {
        // With 16 bytes of room per read the 100 bytes take 7 reads, which is within the loop's
        // ten. If the bytes were kept, readSpace would run out and readInto would return false.
        ASSERT_TRUE(client.readInto(intake));
        EXPECT_EQ(intake.buffered(), 0U);
    }
    EXPECT_TRUE(client.unread().empty());
}
