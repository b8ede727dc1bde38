#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/filesystem/path.hpp>

#include "client/tls_socket.h"
#include "http/HTTPResponder.h"
#include "routing/Exchange.h"
#include "routing/RequestClassifier.h"
#include "routing/RequestFraming.h"
#include "routing/ServerRouteServices.h"
#include "Timings.h"

class HTTPStreamingServer;
class MountConfig;
class HTTPSourceSession;
class ReservedBody;
enum class StartMode : int;
namespace tavl {
class async_stream_file;
}

// Rewrites the absolute links of an origin's playlist so that they point at this server: scheme of the
// client's connection, the configured host, the connection's local port, the origin's mount replaced by
// ours. Lines are split at every CR and every LF and joined with LF.
void rewriteOriginPlaylist(std::string& text, const std::string& mountName, bool tls, const std::string& host,
                           uint16_t port);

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
// ServerRouteServices; the route table (RouteTable.h) dispatches to them and to the route methods below.
class HTTPSessionFactory : public std::enable_shared_from_this<HTTPSessionFactory>,
                           public HTTPResponder<HTTPSessionFactory>,
                           public Exchange {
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
    RequestCode parseRequestLine(const std::string& line);
    // Replaces the request by the one the line starts (classifyRequest of RequestClassifier.h).
    RequestCode classifyRequest(const std::string& line);
    void readHeaders(RequestCode code);
    void dispatchRequest(const std::string& headerBlock, RequestCode code);
    // Decides the request's keep-alive, once, before its route runs.
    void updateKeepAlive(RequestCode code);
    void resetForNextRequest();
    void close();
    void onRequestTimeout(const boost::system::error_code& error);
    bool isSecureRequest() const;
    bool isHLSRelayMount(const std::string& mount);
    void runNextQueuedWrite();

    // Owner services of the response writer: a failed read or write, and the end of a request that
    // the factory answered itself (access-log line, then the next request or close).
    void handleError(const boost::system::error_code& error);
    void finishResponse();

    // Exchange
    const Request& currentRequest() const override { return request; }
    void setKeepAlive(bool keepAlive) override { request.keepAlive = keepAlive; }
    void parseQueryString() override;
    void takeFormFields(std::string& body) override;
    std::shared_ptr<Exchange> share() override { return shared_from_this(); }
    std::function<void()> guard(std::function<void()> body) override;
    void respond(int status, const std::string& reason, const std::string& body, const std::string& contentTypeLine,
                 int cacheSeconds, const std::vector<std::string>& extraHeaders) override;
    void respondNow(int status, const std::string& reason, const std::string& body,
                    const std::string& contentTypeLine, int cacheSeconds) override;
    void sendErrorPage(int status, const std::string& reason, const std::string& templateName,
                       const std::string& contentTypeLine, const std::vector<std::string>& extraHeaders) override;
    void sendBadRequest() override;
    void sendNotFound() override;
    void sendUnauthorized(const std::vector<std::string>& extraHeaders) override;
    void sendServiceUnavailable() override;
    void sendInternalServerError() override;
    void sendAdminChallenge() override;
    void decide(const AuthQuestion& question, std::function<void(AuthDecision)> done) override;
    void refuse(const AuthDecision& decision) override;
    void readBody(uint64_t length, std::function<void(const std::shared_ptr<ReservedBody>&)> onBody) override;
    void readForm(std::function<void(const std::shared_ptr<std::map<std::string, std::string>>&)> onFields) override;
    void sendFile(std::string path, boost::filesystem::path root, std::vector<std::string> extraHeaders,
                  int cacheSeconds) override;
    void sendHead(int status, const std::string& reason, const std::string& contentTypeLine, int cacheSeconds,
                  const std::vector<std::string>& extraHeaders, std::function<void()> then) override;
    void queueWriteStep(std::function<void()> step) override;
    void writeStepDone() override;
    HandedOverConnection takeConnection() override;
    boost::asio::io_context::strand& executor() override { return *strand; }
    const std::string& peerAddress() const override { return clientAddress; }
    // The local port of the connection as the client reached it, read once per connection; 0 when it
    // cannot be read.
    uint16_t localPort() override;
    bool isSecure() const override { return isSecureRequest(); }

    // The server services the routes of this connection use.
    RouteServices& routeServices() { return services; }

    void sendMaxListenersReached();

    void sendMountpointInUse();

    // Route handlers.
    void handleSourceConnection();
    void handleLegacySourceMetadataUpdate();
    void handleModernSourceMetadataUpdate();
    bool handleListenerRequest();
    // Listener admission.
    bool checkListenerLimits(const std::string& mount, const std::shared_ptr<MountConfig>& mountConfig);
    long getIcyMetadataRequest();
    bool tryFileSource();
    // Starts the relay of a relay mount without a live source; the listener waits for its first audio.
    void startOnDemandRelay(const std::string& relayUrl);
    // Lets the listener wait with the first one when the source is an on-demand relay still making its
    // first connection; false when it is not.
    bool waitForConnectingRelay(const std::shared_ptr<HTTPSourceSession>& source);
    bool tryFallbackMount(const std::string& mount, bool hls);
    void retryFallbackOrUnavailable();
    void startListenerSession(std::shared_ptr<HTTPSourceSession> source, unsigned long icyMetadata, bool headOnly);
    void createListenerSession(const std::shared_ptr<HTTPSourceSession>& source, unsigned long icyMetadata,
                               bool headOnly, StartMode startMode);
    void handleHLSPlaylist();
    // False, with nothing sent, when the mount has no live source.
    bool prepareHLSListenerSession(const std::string& mount);
    void createHLSListenerSession(uint64_t listenerId, std::shared_ptr<HTTPSourceSession> source,
                                  std::function<void()> onCreated);
    // 429: the client address already holds its share of HLS listener records.
    void sendTooManyHLSListeners();
    // True when the request is answered from the origin of a relayed HLS mount.
    bool handleHLSPlaylistResponseFromCache(const std::string& mount);
    // Starts the relay of an HLS mount without a live source; the playlist request waits for its stream.
    void startOnDemandHLSRelay(const std::string& mount, const std::string& relayUrl);
    // Origin-cache answers: true when the request is answered there, false to serve the local file.
    bool handleHLSSegmentResponseFromCache(const std::string& path);
    bool handleArtworkResponseFromCache(const std::string& path);
    // Answers with the origin object at url through the origin cache; stream gives the first requester
    // the bytes while they download, rewrite passes a playlist through rewriteOriginPlaylist.
    bool handleResponseFromCache(const std::string& url, bool stream, bool rewrite,
                                 const std::shared_ptr<MountConfig>& mountConfig,
                                 std::function<bool(const std::string&)> acceptType);
    // The URL the mount's live relay pulls from; "" without a live source or when it is not a relay.
    std::string getRelayUpstreamURL(const std::string& mount);
    void writeProxiedResponseHeaders(std::map<std::string, std::string>& upstreamHeaders, unsigned status,
                                     const std::string& reason);
    void onProxiedWriteDone(const boost::system::error_code& error);
    // A string answer whose caller returns right after: on a plain connection whose socket takes it
    // whole, the request is finished before this returns; otherwise as sendStringResponse.
    void sendStringResponseNow(int status, const std::string& reason, const std::string& body,
                               const std::string& contentTypeLine, int cacheSeconds);
    void handleStaticFile(std::string path, boost::filesystem::path root, std::vector<std::string> extraHeaders,
                          int cacheSeconds);
    // Sends count bytes of the file from offset (sendfile on plain sockets, chunks on TLS), then finishes.
    void asyncWriteFileToSocket(std::shared_ptr<tavl::async_stream_file> file, uint64_t count, uint64_t offset);
    void handleSSEMetadataRequest();

    // Metadata updates: the POST form's second step, the answers, the stream offset of an update that
    // came over TLS, the POST body reader, and forwarding to the origin of a relayed mount.
    void handleModernSourceMetadataUpdatePOSTBodyReady(const std::shared_ptr<std::map<std::string, std::string>>& fields);
    void sendMetadataUpdateSuccess();
    int computeTLSMetadataOffset(const std::shared_ptr<HTTPSourceSession>& source);
    void readPOSTBody(std::function<void(const std::shared_ptr<std::map<std::string, std::string>>&)> onFields);
    // Reads a body of exactly length bytes (after a "100 Continue" when the client waits for one) under
    // the 15-second deadline, within the process's body budget; over the budget it answers 503 and closes.
    void readRequestBody(uint64_t length, std::function<void(const std::shared_ptr<ReservedBody>&)> onBody);
    void findOrigin();
    void proxyMetadataRequestToOrigin(const std::string& location);
    // 502, or 504 when the outgoing request failed at its time limit.
    void sendGatewayFailure(std::chrono::steady_clock::time_point started);
    void sendBadGateway();

    HTTPStreamingServer* server;
    // How long a streamed origin-cache answer may wait for the player to take any of the bytes it is
    // owed (tests shorten it).
    std::chrono::milliseconds cacheAnswerDeadline = tavl::timings().cacheAnswer;

    // Whether the connection has ended or been handed to a session.
    bool isClosed() const { return closed; }
    tls_socket_t& socketForTest() { return socket; }

private:
    // The response writer reads the connection.
    friend class HTTPResponder<HTTPSessionFactory>;
    // The steps of a request body read and of a streamed origin-cache answer (in their route files).
    struct BodyReadSteps;
    struct StreamedAnswerSteps;

    // Connection state. The accepting server is kept alive while the connection is handled.
    tls_socket_t socket;
    std::shared_ptr<HTTPStreamingServer> serverHold;
    ServerRouteServices services;
    // The authentication services of this connection, made at its first credential decision.
    std::shared_ptr<AuthServices> authServices;
    boost::asio::io_context::strand* strand;
    std::shared_ptr<boost::asio::ssl::context> clientTLSContext;
    boost::asio::streambuf requestBuffer;
    boost::asio::steady_timer requestTimer;
    bool closed = false;
    // The client's address, set by every dispatch and kept between requests.
    std::string clientAddress = "0.0.0.0";
    // The write queue of a streamed answer.
    std::atomic<int> pendingWrites{0};
    std::atomic<bool> writeInProgress{false};
    std::deque<std::function<void()>> writeQueue;
    bool finishWhenDrained = false;
    std::atomic<int> fileWritesInFlight{0};

    void admitSource(const std::string& mount);
    // The ends of the connection, for the authentication webhooks.
    ConnectionEnds connectionEnds();
    void onRequestLine(const boost::system::error_code& error, std::size_t bytes);
    void onHeaderBlock(RequestCode code, const boost::system::error_code& error, std::size_t bytes);
    // The first bytes of the request buffer, taken out of it.
    std::string takeRequestBytes(std::size_t bytes);
    // Keep-alive, then the route of the request code, with the domain exceptions answered.
    void runRoute(RequestCode code);
    void routeRequest(RequestCode code);
    // Answers a head that is refused before any route (400, 414, 431, 505) and closes after it.
    void refuseHead(HeadVerdict verdict);
    // Reads and drops a body of length bytes that the route does not take, within 15 seconds, then runs
    // the route; a body over the body limit is answered 413 and closed.
    struct BodyDrop;
    void dropRequestBody(uint64_t length, RequestCode code);
    void continueBodyDrop(const std::shared_ptr<BodyDrop>& drop);
    void dropChunkedBody(RequestCode code);
    void startBodyDropDeadline(const std::shared_ptr<BodyDrop>& drop);
    void continueChunkedDrop(const std::shared_ptr<BodyDrop>& drop);
    // After a read of a dropped body: answers its deadline or closes on an error, and says whether it did.
    bool bodyDropReadEnded(const std::shared_ptr<BodyDrop>& drop, const boost::system::error_code& error);
    // An exception that left a handler: an error page when nothing was sent yet, else close.
    void answerFailedRequest(void (HTTPSessionFactory::*sender)());
    // A continuation that may run from a password check's completion: nothing may escape into the I/O loop.
    static std::function<void()> guarded(std::shared_ptr<HTTPSessionFactory> self, std::function<void()> body);
    // Called from a catch block of a metadata update: answers the exception being handled.
    void answerFailedMetadataUpdate(const std::string& mountName);
    void closeSocket();
    // Static-file transfer steps (TLS chunks) and its end; complete false closes the connection after it.
    void sendNextFileChunk(const std::shared_ptr<tavl::async_stream_file>& file, uint64_t count);
    void endFileTransfer(const std::shared_ptr<tavl::async_stream_file>& file, bool complete);
    void setCork(bool on);
    // The no-progress deadline of a file transfer: its timer, and the note of bytes that left.
    void waitTransferDeadline(std::chrono::steady_clock::time_point due);
    void noteTransferProgress();
    // Whether TCP_CORK is set on the socket by a file transfer that has not ended yet.
    bool corked = false;
    // The no-progress deadline of a file transfer: whether it runs, and when bytes last left.
    bool transferDeadlineOn = false;
    std::chrono::steady_clock::time_point transferProgressAt;
    // Ends the connection after an answer: stop sending, read and drop what the client still sends for a
    // moment, then close, so that unread bytes do not make the kernel reset the answer away.
    void lingerThenClose();
    void drainBeforeClose();
    // Whether the client said that it sends nothing more on this connection, and nothing of it is unread:
    // then the connection closes without the lingering read.
    bool clientSentItsLast();
    std::array<char, 4096> lingerBuffer{};
    // Reads the peer's endpoint once; false when the client has gone.
    bool learnPeer();
    // The peer of the connection, asked of the socket once and kept for its later requests.
    boost::asio::ip::tcp::endpoint peerEndpoint;
    bool peerKnown = false;
    // The local port of the connection, once read.
    uint16_t localPortOfConnection = 0;
    bool localPortKnown = false;
};
