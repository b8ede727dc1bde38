#pragma once

// The request handler of an accepted connection, which reads requests, routes them and answers or
// hands the connection on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>

#include "client/tls_socket.h"
#include "http/FileSender.h"
#include "http/FixedDeadlines.h"
#include "http/HTTPResponder.h"
#include "http/RequestIntake.h"
#include "routing/Exchange.h"
#include "routing/RequestClassifier.h"
#include "routing/ServerRouteServices.h"
#include "Timings.h"

class HTTPStreamingServer;
class MountConfig;
class HTTPSourceSession;
class ReservedBody;
namespace tavl {
class async_stream_file;
}

// The servers' connection handler maker: starts a request handler on a connection ready for requests.
void startHTTPSessionFactory(tls_socket_t&& socket, const boost::asio::ip::tcp::endpoint& peer,
                             HTTPStreamingServer& server);

// The request handler of one accepted connection, plain or TLS: reads one request after another
// (each within 15 seconds), classifies and answers it, or hands the socket to a long-lived session.
// Owned by shared_ptr through its pending handlers; every handler runs on the accepting server's
// strand, so it needs no lock. The connection (socket, strand, buffers, timer, write queue) is private;
// each request starts with a fresh Request (HTTPResponder::request), which holds method, path, mount,
// queryString, queryParams, requestLine, httpVersion, listenerId, fallbackDepth and keepAlive.
// It is the Exchange of the routes in routing/routes/, which reach the server through its
// ServerRouteServices; the route table (RouteTable.h) dispatches to them.
class HTTPSessionFactory : public std::enable_shared_from_this<HTTPSessionFactory>,
                           public HTTPResponder<HTTPSessionFactory>,
                           public Exchange,
                           private DeadlineTarget {
public:
    HTTPSessionFactory(tls_socket_t&& socket, HTTPStreamingServer* server,
                       const std::shared_ptr<boost::asio::ssl::context>& clientTLSContext);
    ~HTTPSessionFactory();

    HTTPSessionFactory(const HTTPSessionFactory&) = delete;
    HTTPSessionFactory& operator=(const HTTPSessionFactory&) = delete;

    // Intake and lifecycle.
    void start();
    // The client's address as the accept gave it, so that it need not be asked of the socket.
    void setPeer(const boost::asio::ip::tcp::endpoint& peer);
    void close();
    // A request head that did not arrive in time ends the connection.
    void onDeadline() override;

    // Owner services of the response writer: a failed read or write, and the end of a request that
    // the factory answered itself (access-log line, then the next request or close).
    void handleError(const boost::system::error_code& error);
    void finishResponse();

    // Exchange
    Request& currentRequest() override { return request; }
    void reply(Reply reply) override;
    std::shared_ptr<Exchange> share() override { return shared_from_this(); }
    std::function<void()> guard(std::function<void()> body) override;
    void decide(const AuthQuestion& question, std::function<void(AuthDecision)> done) override;
    // Reads a body of exactly length bytes (after a "100 Continue" when the client waits for one) under
    // the 15-second deadline, within the process's body budget; over the budget it answers 503 and closes.
    void readBody(uint64_t length, std::function<void(const std::shared_ptr<ReservedBody>&)> onBody) override;
    std::shared_ptr<AnswerStream> stream() override;
    HandedOverConnection takeConnection() override;
    void restoreConnection(HandedOverConnection connection) override;
    void answerFailure(const std::function<void()>& send) override;
    void sendFile(const FileTransfer& transfer) override;
    boost::asio::io_context::strand& executor() override { return *strand; }
    ConnectionFacts connectionFacts() const override;
    // The peer as the accept gave it (or as asked of the socket once); the local end read once.
    ConnectionEndpoints endpoints() override;
    std::optional<TLSPath> tlsPath() override;
    bool isClosed() const override { return closed; }

    // The server services the routes of this connection use.
    RouteServices& routeServices() { return services; }

    HTTPStreamingServer* server;
    tls_socket_t& socketForTest() { return socket; }

private:
    // The response writer reads the connection.
    friend class HTTPResponder<HTTPSessionFactory>;
    // The streamed answers of this connection (Exchange::stream).
    class Stream;

    // Connection state. The accepting server is kept alive while the connection is handled.
    tls_socket_t socket;
    std::shared_ptr<HTTPStreamingServer> serverHold;
    ServerRouteServices services;
    // The authentication services of this connection, made at its first credential decision.
    std::shared_ptr<AuthServices> authServices;
    boost::asio::io_context::strand* strand;
    std::shared_ptr<boost::asio::ssl::context> clientTLSContext;
    // The request codec: the bytes read and not yet taken (a pipelined request's), the body drop, linger.
    RequestIntake intake;
    boost::asio::steady_timer requestTimer;
    // The transfer of file answers, on the socket and requestTimer, and the file of the last one, made
    // again for the next once no step of that transfer holds it.
    FileSender fileSender;
    std::shared_ptr<tavl::async_stream_file> lastFile;
    bool closed = false;
    // The client's address, set by every dispatch and kept between requests.
    std::string clientAddress = "0.0.0.0";
    // The write steps of a streamed answer: one runs at a time, in order; cleared at close.
    struct StepQueue {
        std::list<std::function<void()>> steps;
        bool running = false;
    };
    StepQueue writeSteps;
    // The peer of the connection, from the accept or asked of the socket once, kept for its later
    // requests; the local end, once read.
    std::optional<boost::asio::ip::tcp::endpoint> peerEndpoint;
    std::optional<boost::asio::ip::tcp::endpoint> localEndpoint;

    // The writers of a reply: a body shared by other answers, written from the shared text; and a string
    // answer whose caller returns right after (on a plain connection whose socket takes it whole, the
    // request is finished before this returns).
    void sendSharedResponse(int status, const std::string& reason, std::shared_ptr<const std::string> body,
                            const std::string& contentTypeLine, int cacheSeconds,
                            const std::vector<std::string>& extraHeaders);
    void sendStringResponseNow(int status, const std::string& reason, const std::string& body,
                               const std::string& contentTypeLine, int cacheSeconds,
                               const std::vector<std::string>& extraHeaders);
    // Takes the part of the head from the intake when it is held, else reads more of it; code is the
    // request line's for the header block.
    void readHead(HeadPart part, RequestCode code);
    // Replaces the request by the one the line starts (classifyRequest of RequestClassifier.h).
    void onRequestLine(std::string_view line);
    void onHeaderBlock(RequestCode code, std::string_view headerBlock);
    // The head is in: refuses it, passes over a body its route does not take, or runs the route
    // (decideDispatch of RouteTable.h).
    void dispatchRequest(std::string_view headerBlock, RequestCode code);
    // Keep-alive, then the route of the request code, with the domain exceptions answered.
    void runRoute(RequestCode code);
    // Answers a head that is refused before any route (400, 414, 431, 505) and closes after it.
    void refuseHead(HeadVerdict verdict);
    // Reads and drops a body that the route does not take, within 15 seconds, then runs the route; a
    // body over the body limit is answered 413 and a malformed chunked one 400, and the connection closed.
    void dropRequestBody(const HeadDecision& framing, RequestCode code);
    void closeSocket();
    // What a file transfer tells this connection: bytes sent, its end, a failure.
    FileSender::Reports fileSenderReports();
    // Ends the connection after an answer: stop sending, read and drop what the client still sends for a
    // moment, then close, so that unread bytes do not make the kernel reset the answer away.
    void lingerThenClose();
    void drainBeforeClose();
    // Whether the client said that it sends nothing more on this connection, and nothing of it is unread:
    // then the connection closes without the lingering read.
    bool clientSentItsLast();
    // Reads the peer's endpoint once; false when the client has gone.
    bool learnPeer();
};
