#pragma once

// One listening server per listen socket and worker: the accept loop, its TLS context and the
// descriptor ceiling that keeps room for what the server opens itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/ssl.h>

#include "NetworkConfig.h"
#include "http/ProcessServices.h"

class SourceSessionMap;
class ListenerRegistry;
class PollScheduler;
class FixedDeadlines;
class HTTPStreamingServer;
class tls_socket_t;

// Takes over an accepted connection (on a TLS socket once its handshake is done) to read its requests;
// the peer is the address the accept returned. Supplied by whoever builds the servers, so that the server
// core never names the request handler.
using ConnectionHandlerMaker = std::function<void(tls_socket_t&& socket, const boost::asio::ip::tcp::endpoint& peer,
                                                  HTTPStreamingServer& server)>;

// The strand of every server and session on one worker context. It lives as long as the context, so that
// the clients, downloads and collectors a session started may go on using it after the session and its
// server are gone. One thread runs each worker context, so sharing the strand serialises nothing more.
boost::asio::io_context::strand& workerStrand(boost::asio::io_context& ioContext);

// How far accepted connections may fill the descriptor table (RLIMIT_NOFILE), keeping a reserve for what
// the server opens itself: upstreams, files, logs, HLS and cache writes. The kernel hands out the lowest
// free descriptor, so a connection that lands on a descriptor at or above the ceiling finds every lower
// one taken: it gets the full server's answer (403 "Max listeners reached") and is closed. One that lands
// above the answer band is not kept at all: a plain one gets that status line at once, a TLS one is just
// closed. Connections thus never hold more than answerLimit descriptors; the rest stays for the server.
struct DescriptorCeiling {
    int limit = 0;
    int ceiling = 0;
    int answerLimit = 0;
};

// For a descriptor limit: a reserve of 1/16 of it, at least 128 descriptors, but never more than half;
// the answer band is the lowest quarter of the reserve.
DescriptorCeiling descriptorCeilingFor(uint64_t limit);
// The process's, from its soft RLIMIT_NOFILE, read at the first call.
const DescriptorCeiling& descriptorCeiling();

// One listening socket of one listen socket on one worker. Every session it accepts runs on its
// io_context and strand and reaches the registries and TLS contexts through it. Owned by shared_ptr: the
// process holds it while its listen socket is configured, and every session and pending handler made from
// it holds it too, so a server that a reload removed is freed once its last connection has ended. Used
// only on its worker's thread once accepting.
class HTTPStreamingServer : public std::enable_shared_from_this<HTTPStreamingServer> {
public:
    HTTPStreamingServer(boost::asio::io_context& ioContext, const ListenSocketConfig& listenSocket,
                        SourceSessionMap* sourceSessions, ListenerRegistry* listenerRegistry,
                        ConnectionHandlerMaker makeConnectionHandler = {},
                        const ProcessServices* processServices = nullptr);
    virtual ~HTTPStreamingServer();

    void doAccept();
    void stop();
    // Gives a connection ready for requests to the connection handler; without one it is closed.
    void handOverConnection(tls_socket_t&& socket, const boost::asio::ip::tcp::endpoint& peer);

    // TLS contexts chosen by server name.
    void loadTLSContexts();
    std::shared_ptr<boost::asio::ssl::context> createTLSContext(const std::string& dhParamsPath,
                                                                const std::string& certificatePath,
                                                                const std::string& privateKeyPath);
    static int onServerName(SSL* ssl, int* alert, void* arg);

    // The process's advert cache and health checker; nullptr for a server made without them.
    AdManager* adverts() const { return processServices != nullptr ? processServices->adverts : nullptr; }
    HealthChecker* health() const { return processServices != nullptr ? processServices->health : nullptr; }
    // The origin cache given to this server; nullptr for the process-wide one.
    CachingProxy* originCache() const { return processServices != nullptr ? processServices->originCache : nullptr; }

    boost::asio::io_context& ioContext;
    boost::asio::ip::tcp::acceptor acceptor;
    std::shared_ptr<boost::asio::ssl::context> clientTLSContext;
    std::shared_ptr<boost::asio::ssl::context> serverTLSContext;
    boost::asio::io_context::strand& strand;
    SourceSessionMap* sourceSessions;
    ListenerRegistry* listenerRegistry;
    ListenSocketConfig listenSocket;
    std::map<std::string, std::shared_ptr<boost::asio::ssl::context>> tlsContextsByHost;
    std::map<std::string, std::shared_ptr<boost::asio::ssl::context>> wildcardTLSContexts;
    std::chrono::system_clock::time_point startTime;
    // The re-poll waits of this server's listeners, on its strand.
    std::shared_ptr<PollScheduler> pollScheduler;
    // The request-head deadlines of this server's connections, on its strand.
    std::shared_ptr<FixedDeadlines> headDeadlines;
    ConnectionHandlerMaker makeConnectionHandler;
    // The process's, which outlives every server; nullptr in unit tests.
    const ProcessServices* processServices;
    bool stopping = false;

private:
    // Takes the connections that wait, a batch at a time, then waits for more.
    void acceptWaiting();
    void waitForNextConnection();
    void acceptFailed(const boost::system::error_code& error);
    void startConnection(int descriptor, const boost::asio::ip::tcp::endpoint& peer);
    void attachReusePortProgram();

    // Accept errors back off (100 ms doubling to 1 s) with one log line per burst.
    boost::asio::steady_timer acceptBackoffTimer;
    std::chrono::milliseconds acceptBackoff{0};
};
