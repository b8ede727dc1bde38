// What a route sees of a request and its connection (Exchange), the streamed answer and the hand-over it
// gives, and the file answers it sends.
#pragma once

#include "client/tls_socket.h"
#include "http/Request.h"
#include "routing/Authenticator.h"
#include "routing/Reply.h"

#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ReservedBody;

// The head of a file answer and the span of the file its body holds.
struct FileAnswer {
    int status = 200;
    std::string reason;
    std::string contentTypeLine;
    int cacheSeconds = 0;
    std::vector<std::string> headerLines;
    uint64_t offset = 0;
    uint64_t count = 0;
};

// A file answer a route has negotiated, and the file to send. The file is descriptor when one is open
// already (>= 0; the transfer owns it), else path, opened without following a link when linkFree.
struct FileTransfer : FileAnswer {
    std::string path;
    bool linkFree = false;
    int descriptor = -1;
    // The file as log lines name it.
    std::string shownPath;
};

// The TLS version (as OpenSSL numbers it) and the round-trip time of a TLS connection.
struct TLSPath {
    int version = 0;
    uint32_t roundTripMicros = 0;
};

// A connection handed from the request handler to a long-lived session, with the request it carried
// and the bytes that arrived behind the request head (an encoder's first audio).
struct HandedOverConnection {
    tls_socket_t socket;
    Request request;
    std::string clientAddress;
    std::vector<uint8_t> bytesAhead;
};

// What an answer may follow of the connection: the client's address, whether the client sees the
// answer over TLS (secure: a proxy's X-Forwarded-Proto counts) and whether the connection itself is TLS.
struct ConnectionFacts {
    std::string peerAddress;
    bool secure = false;
    bool tls = false;
};

// The two ends of a connection as its socket reports them; each is absent when it cannot be read.
struct ConnectionEndpoints {
    std::optional<boost::asio::ip::tcp::endpoint> peer;
    std::optional<boost::asio::ip::tcp::endpoint> local;

    // The local port the client reached; 0 when it cannot be read.
    uint16_t localPort() const { return local ? local->port() : 0; }
};

// A streamed answer: its head, then steps through the connection's write queue, one at a time in order;
// each step starts one write and calls stepDone when that write completed. It keeps its exchange alive;
// used only on the connection's strand.
class AnswerStream {
  public:
    virtual ~AnswerStream() = default;

    // Writes the head of the reply without its body (the route sends its own Content-Length), then runs
    // then.
    virtual void sendHead(const Reply& head, std::function<void()> then) = 0;
    virtual void queueStep(std::function<void()> step) = 0;
    virtual void stepDone() = 0;
    // Streams part of a file that may still grow: up to want bytes from offset (as much as the socket
    // takes now on a plain socket, one chunk read into buffer over TLS). onSent gets the bytes that left;
    // then runs once the socket can take more. False: the socket or the file failed and nothing runs; a
    // failed write runs the connection's error handling instead of then.
    virtual bool sendFilePart(int descriptor, uint64_t offset, std::size_t want, std::string& buffer,
                              std::function<void(std::size_t)> onSent, std::function<void()> then) = 0;
    // Holds the socket's send buffer to bytes, so that a no-progress rule sees a stopped reader soon.
    virtual void limitSendBuffer(int bytes) = 0;
    // The connection's deadline timer: onExpiry runs at due (with an error when it was re-armed first or
    // the answer finished).
    virtual void armDeadline(std::chrono::steady_clock::time_point due,
                             std::function<void(const boost::system::error_code&)> onExpiry) = 0;
    // The end of the answer: the deadline disarmed, the access-log line, then the next request or close.
    virtual void finish() = 0;
    // Ends the connection at once: the head promised more than can come.
    virtual void abandon() = 0;
};

// What a route sees of one request and its connection: the request, its answer (a reply, a file, a
// stream, or the connection handed over), its body (a form's is read by readForm of FormBody.h), the
// credential decisions, and the facts of the connection. The request handler of a connection implements
// it; tests fake it. Used only on the connection's strand.
class Exchange {
public:
    virtual ~Exchange() = default;

    // The request being answered; routes change it in place (keep-alive, fallback hop, listener id,
    // headers, query parameters).
    virtual Request& currentRequest() = 0;

    // Keeps the exchange alive in a continuation that runs later.
    virtual std::shared_ptr<Exchange> share() = 0;
    // A continuation that may run from a completion: an exception that leaves it closes the connection.
    virtual std::function<void()> guard(std::function<void()> body) = 0;

    // Sends the answer (Reply.h; a relayed one as it came), then reads the next request or closes.
    virtual void reply(Reply reply) = 0;
    // An answer after a failure: send runs when nothing was sent yet; otherwise, or when send throws, the
    // connection closes (a second answer would corrupt the stream).
    virtual void answerFailure(const std::function<void()>& send) = 0;
    // The negotiated file answer: the head, then the body (sendfile on plain sockets, chunks over TLS)
    // under the cork and the no-progress deadline; a file that does not open is answered 500. The
    // transfer is read before this returns (its descriptor, when open, is taken), so a route may reuse it.
    virtual void sendFile(const FileTransfer& transfer) = 0;
    // A streamed answer of the request, in place of a reply (AnswerStream above).
    virtual std::shared_ptr<AnswerStream> stream() = 0;

    // Hands the connection over: the exchange reads and writes nothing more, and its deadline stops.
    virtual HandedOverConnection takeConnection() = 0;
    // Takes a handed-over connection back, so that a refusal can answer on it.
    virtual void restoreConnection(HandedOverConnection connection) = 0;

    // Decides the question with the facts of this request (Authenticator.h); done gets the decision, at
    // once or later on the strand, after the request has taken over what it carries (the user name, the
    // webhook's control headers). Call sites read: if admitted go on, else reply with refusalReply.
    virtual void decide(const AuthQuestion& question, std::function<void(AuthDecision)> done) = 0;

    // Reads a body of exactly length bytes under the request deadline and the process's body budget.
    virtual void readBody(uint64_t length, std::function<void(const std::shared_ptr<ReservedBody>&)> onBody) = 0;

    // The connection's strand.
    virtual boost::asio::io_context::strand& executor() = 0;
    virtual ConnectionFacts connectionFacts() const = 0;
    // The two ends of the connection; the local one is read once.
    virtual ConnectionEndpoints endpoints() = 0;
    // The TLS facts of the connection; nullopt on a plain one or when they cannot be read.
    virtual std::optional<TLSPath> tlsPath() = 0;
    // Whether the connection has ended or been handed over.
    virtual bool isClosed() const = 0;
};

// The usual call site of a decision: onAdmitted runs when the question is admitted, else the exchange
// answers the refusal.
inline void decideThen(Exchange& exchange, const AuthQuestion& question, std::function<void()> onAdmitted) {
    auto self = exchange.share();
    exchange.decide(question, [self, onAdmitted = std::move(onAdmitted)](const AuthDecision& decision) {
        if (!decision.admitted) {
            self->reply(refusalReply(decision));
            return;
        }
        onAdmitted();
    });
}
