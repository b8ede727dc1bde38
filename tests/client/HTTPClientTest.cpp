// The streaming client against scripted loopback peers (plain and TLS, certificates made with openssl
// at test time): the request on the wire, the status line and header block, body streaming, redirects,
// the deadline, and stopping or clearing a client while an operation is pending.

#include "client/HTTPClient.h"

#include "support/TestSupport.h"
#include "support/TimingsOverride.h"

#include <arpa/inet.h>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using Headers = std::map<std::string, std::string>;

namespace {

// One accepted connection of a ScriptedPeer, with the request head it sent already read.
struct PeerConnection {
    // The script only borrows the descriptor and the TLS session. ScriptedPeer::serve frees and
    // closes both once the script returns, so a script must not close them or keep the reference.
    int fd = -1;
    // Null means a plain connection. send, waitForClientClose and ScriptedPeer::readHead all
    // choose between the OpenSSL call and the socket call by this pointer.
    SSL* ssl = nullptr;
    std::string request;

    // Loops because either write call may accept only part of the buffer. It returns false at the
    // first failed write, which includes the 3-second send timeout that serve sets on the socket,
    // so a script can use the result to stop producing.
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a connection the client has closed into an error
            // return. Without it the SIGPIPE signal would end the whole test process.
            const int n =
                ssl ? SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                    : static_cast<int>(::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL));
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // True once the client has closed its side (or reset), false when it is still open at the timeout.
    bool waitForClientClose(std::chrono::milliseconds timeout) {
        // Waits in 20 ms poll slices so that the deadline is checked again between them. Bytes
        // that still arrive are read and thrown away, because unread data would keep poll
        // returning at once and hide the close behind it.
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            pollfd peer{fd, POLLIN, 0};
            // Zero means the slice passed quietly and a negative value that poll failed; both go
            // back to the deadline check.
            if (::poll(&peer, 1, 20) <= 0) {
                continue;
            }
            char chunk[512];
            const int n = ssl ? SSL_read(ssl, chunk, sizeof(chunk))
                              : static_cast<int>(::recv(fd, chunk, sizeof(chunk), 0));
            // Zero is an orderly end and a negative value an error such as a reset; a client gone
            // in either way counts as closed.
            if (n <= 0) {
                return true;
            }
        }
        return false;
    }
};

// A loopback peer on its own thread that accepts connections one after another (TLS when given a
// server context), reads each request head and hands the connection to the script, then closes it
// (with a TLS close_notify). Bounded in connections and in time.
class ScriptedPeer {
  public:
    using Script = std::function<void(PeerConnection&, int index)>;

    // Binds and listens in the constructor, so port() and url() are valid as soon as it returns. A
    // client may connect even before the worker first polls, since the kernel queues the
    // connection in the listen backlog.
    explicit ScriptedPeer(Script scriptIn, int maxConnections = 1, SSL_CTX* tlsIn = nullptr)
        : script(std::move(scriptIn)), tls(tlsIn) {
        listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        // The port stays zero, which lets the kernel pick a free one; getsockname reads the choice
        // back below. Tests can thus run side by side without agreeing on port numbers.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listenFd, 16) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        socklen_t length = sizeof(address);
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
        serverPort = ntohs(address.sin_port);
        // Started last, in the constructor body. The mutex and the vectors that serve uses are
        // declared after worker, so a thread started from the initialiser list could touch them
        // before they are constructed.
        worker = std::thread([this, maxConnections] { serve(maxConnections); });
    }

    // Joins before closing the listening socket, because serve polls that descriptor until it
    // returns. The stop flag is read only between connections, so destruction also waits for a
    // running script; scripts therefore wait with a timeout of their own.
    ~ScriptedPeer() {
        stopping = true;
        worker.join();
        ::close(listenFd);
    }

    int port() const { return serverPort; }
    // The scheme follows from whether a server context was given. The host can be replaced by
    // localhost to reach the same listener under a name instead of an address, which matters for
    // certificate checks and for redirects that compare hosts.
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(serverPort) + path;
    }
    // Counts connections as accept returns them, before any handshake or request. It can therefore
    // show that a client connected although requests() is still empty.
    int accepted() const { return acceptedCount; }
    // Returns a copy made under the lock, as the worker may append while the test reads. A request
    // is recorded before its script runs, so once a client has seen an answer its request is
    // already in the list.
    std::vector<std::string> requests() const {
        const std::lock_guard<std::mutex> lock(mutex);
        return requestTexts;
    }
    std::vector<std::string> peerAddresses() const {
        const std::lock_guard<std::mutex> lock(mutex);
        return addresses;
    }
    // One entry per TLS connection, including those whose handshake failed, and an empty string
    // where the client sent no name. A plain peer leaves the list empty.
    std::vector<std::string> serverNames() const {
        const std::lock_guard<std::mutex> lock(mutex);
        return names;
    }

  private:
    // Serves one connection at a time: a second client stays in the backlog until the first script
    // returns. The index moves on only after a connection has been dealt with, so empty polls and
    // failed accepts use up none of maxConnections.
    void serve(int maxConnections) {
        const auto until = std::chrono::steady_clock::now() + 40s;
        for (int index = 0;
             index < maxConnections && !stopping && std::chrono::steady_clock::now() < until;) {
            pollfd listening{listenFd, POLLIN, 0};
            if (::poll(&listening, 1, 20) <= 0) {
                continue;
            }
            sockaddr_in from{};
            socklen_t fromLength = sizeof(from);
            PeerConnection connection;
            connection.fd = ::accept(listenFd, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (connection.fd < 0) {
                continue;
            }
            ++acceptedCount;
            // Limits each socket read and write to 3 seconds. A client that stalls in the
            // handshake or in the request head would otherwise block this thread, and with it the
            // join in the destructor.
            const timeval limit{3, 0};
            ::setsockopt(connection.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            ::setsockopt(connection.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
            {
                const std::lock_guard<std::mutex> lock(mutex);
                addresses.emplace_back(text);
            }
            bool ready = true;
            if (tls) {
                connection.ssl = SSL_new(tls);
                SSL_set_fd(connection.ssl, connection.fd);
                // Any result but 1 is a failed handshake. The script is then skipped and no
                // request is recorded, which is what the certificate tests look for.
                ready = SSL_accept(connection.ssl) == 1;
                const char* name = SSL_get_servername(connection.ssl, TLSEXT_NAMETYPE_host_name);
                // This lock is held to the end of the TLS block and released before the request is
                // recorded. Widening its scope would deadlock the thread on the second lock of the
                // same mutex.
                const std::lock_guard<std::mutex> lock(mutex);
                // The name belongs to the TLS session, which is freed below, so it is copied into
                // a string here. Null stands for a client that sent no server name.
                names.emplace_back(name ? name : "");
            }
            if (ready) {
                connection.request = readHead(connection);
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    // Recorded before the script runs, so that a test woken by the answer finds
                    // the request already there.
                    requestTexts.push_back(connection.request);
                }
                script(connection, index);
            }
            if (connection.ssl) {
                // close_notify may only be sent after a completed handshake. With it the client
                // can tell a deliberate end of the body from a connection that was cut off.
                if (ready) {
                    SSL_shutdown(connection.ssl);
                }
                // SSL_set_fd does not hand the descriptor over to the session, so freeing the
                // session leaves the socket open and it has to be closed separately afterwards.
                SSL_free(connection.ssl);
            }
            ::close(connection.fd);
            ++index;
        }
    }

    // Collects bytes until the blank line that ends the head, the end of the stream or 3 seconds.
    // The whole buffer is searched each time, so a terminator split across two reads is still
    // found. Whatever has arrived is returned, even when the head is incomplete.
    static std::string readHead(PeerConnection& connection) {
        std::string data;
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (data.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
            char chunk[1024];
            const int n = connection.ssl ? SSL_read(connection.ssl, chunk, sizeof(chunk))
                                         : static_cast<int>(::recv(connection.fd, chunk, sizeof(chunk), 0));
            if (n <= 0) {
                break;
            }
            data.append(chunk, static_cast<std::size_t>(n));
        }
        return data;
    }

    Script script;
    // Borrowed, not owned. The TLS fixture frees its contexts in TearDown, after the peers local
    // to the test body have been destroyed.
    SSL_CTX* tls;
    int listenFd = -1;
    int serverPort = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> acceptedCount{0};
    std::thread worker;
    // Guards the three vectors below, which the worker fills while the test thread reads them. It
    // is mutable so that the const getters can lock it.
    mutable std::mutex mutex;
    std::vector<std::string> requestTexts;
    std::vector<std::string> addresses;
    std::vector<std::string> names;
};

// Everything the callbacks of one exchange saw, in the order they saw it.
struct ClientOutcome {
    // Counters rather than flags, so that a report delivered twice shows up as 2 instead of
    // passing unnoticed.
    int connected = 0;
    int disconnected = 0;
    // The status and the headers are copied while the connect callback runs, so the checks see
    // what a caller could read at that moment and not what the client holds later.
    int statusAtConnect = 0;
    Headers headersAtConnect;
    bool dataBeforeConnected = false;
    // The size of each delivery in order of arrival, which lets a test check the limit on a single
    // read as well as the joined body.
    std::vector<std::size_t> chunks;
    std::string body;
    boost::system::error_code error;
    std::string text;
};

// Each extra line must bring its own CRLF; the last CRLF appended here is the blank line that ends
// the head. No Content-Length is given, so the body ends when the peer closes.
std::string okHead(const std::string& extraLines = {}) {
    return "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n" + extraLines + "\r\n";
}

std::string clientPattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The pattern repeats every 23 bytes, a length that shares no factor with power-of-two
        // buffer sizes. Byte 4096 is 'c' (4096 % 23 = 2) where byte 0 is 'a', so a block that is
        // lost, doubled or moved by 4096 bytes breaks the comparison.
        bytes[i] = static_cast<char>('a' + i % 23);
    }
    return bytes;
}

// Drives the client from the test thread alone: the I/O context runs only inside runUntil, so
// callbacks, predicates and expectations take turns on one thread and ClientOutcome needs no lock.
// Values shared with a ScriptedPeer script do need an atomic or a lock, since scripts run on the
// peer's thread.
class HTTPClientTest : public ::testing::Test {
  protected:
    // Puts a logger that writes into logText in place of the process-wide default, so tests can
    // search what the client logged.
    void SetUp() override {
        previousLogger = spdlog::default_logger();
        spdlog::set_default_logger(std::make_shared<spdlog::logger>(
            "streaming-client-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(logText)));
    }
    // The replacement logger's sink refers to logText, a member of this fixture. The old logger
    // must be back before the fixture is destroyed, or later log lines would be written to a dead
    // stream.
    void TearDown() override { spdlog::set_default_logger(previousLogger); }

    // Without an argument the client gets plainContext, for tests that do not use TLS. The TLS
    // tests pass a context that verifies against their own CA.
    std::shared_ptr<HTTPClient> makeClient(std::shared_ptr<boost::asio::ssl::context> context = nullptr) {
        return std::make_shared<HTTPClient>(io, strand, context ? context : plainContext, nullptr);
    }

    // Opens the URL on the strand with callbacks that record into outcome.
    void open(const std::shared_ptr<HTTPClient>& client, const std::string& url, ClientOutcome& outcome,
              std::shared_ptr<Headers> headers = nullptr,
              tcp::endpoint bind = tcp::endpoint(boost::asio::ip::address_v4::any(), 0)) {
        // Only queues the call; nothing happens until runUntil runs the context. The handler holds
        // the client, so it lives at least until openURL has been called. The outcome is captured
        // by reference and must outlive any callback the client may still make.
        boost::asio::post(strand, [client, url, &outcome, headers, bind] {
            client->openURL(
                url, bind, headers,
                // A raw pointer: a callback holding the client would keep it alive for ever.
                [raw = client.get(), &outcome] {
                    ++outcome.connected;
                    outcome.statusAtConnect = raw->statusCode;
                    outcome.headersAtConnect = raw->responseHeaders;
                },
                nullptr,
                [&outcome](const boost::system::error_code& error, const std::string& text) {
                    ++outcome.disconnected;
                    outcome.error = error;
                    outcome.text = text;
                },
                [&outcome](const char* bytes, int count) {
                    // Compares the two callbacks as they happen, since the final counts could not
                    // show that body bytes came before the connect report.
                    if (outcome.connected == 0) {
                        outcome.dataBeforeConnected = true;
                    }
                    outcome.chunks.push_back(static_cast<std::size_t>(count));
                    outcome.body.append(bytes, static_cast<std::size_t>(count));
                });
        });
    }

    // Runs the I/O context until the predicate holds or the timeout passes.
    bool runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
        // Alternates 10 ms of I/O with a look at the predicate. A predicate that already holds
        // returns without running the context at all, which the phase "while resolving" further
        // down relies on.
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!predicate() && std::chrono::steady_clock::now() < until) {
            io.run_for(10ms);
            // A context that runs out of work marks itself stopped, and further runs would then
            // return at once without handling anything. Restarting lets work posted later still be
            // processed.
            if (io.stopped()) {
                io.restart();
            }
        }
        // Asked once more, so that a condition met during the last slice counts even though the
        // time is up.
        return predicate();
    }

    // Runs the context a little longer, for callbacks that must not come.
    void settle(std::chrono::milliseconds span = 300ms) {
        // A predicate that is always false makes the loop use the full span. Tests call this after
        // the expected report so that a second, unwanted one has time to show up.
        runUntil([] { return false; }, span);
    }

    std::string log() {
        spdlog::default_logger()->flush();
        return logText.str();
    }

    boost::asio::io_context io;
    // Must stay declared after io: it is built on that context and has to be destroyed before it.
    boost::asio::io_context::strand strand{io};
    std::shared_ptr<boost::asio::ssl::context> plainContext =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls);
    std::ostringstream logText;
    std::shared_ptr<spdlog::logger> previousLogger;
};

TEST_F(HTTPClientTest, StreamsTheBodyAfterTheHeadAndEndsOnceWhenTheServerCloses) {
    // These 700 bytes go out in the same send as the head, so they may reach the client together
    // with the header block and must be handed on as body, not lost.
    const std::string first = clientPattern(700);
    const std::string rest = clientPattern(20000);
    ScriptedPeer peer([&](PeerConnection& c, int) {
        // The extra lines cover three header rules: the name is looked up in lower case below,
        // blanks around a value are trimmed, and a line without a colon is skipped without failing
        // the response.
        c.send(okHead("ETag: \"v1\"\r\nicy-name:  Test Radio \r\nno colon here\r\n") + first);
        // The pause separates the remaining body from the head, so the client also has to go
        // through its ordinary body reads.
        std::this_thread::sleep_for(50ms);
        c.send(rest);
    });
    auto client = makeClient();
    ClientOutcome outcome;
    // Only A-First and X-Second may reach the wire. The lower-case "host" checks that the match
    // with the client's own Host line ignores case, and the value with a line break must cause its
    // whole header to be left out, not just shortened.
    auto extra = std::make_shared<Headers>(Headers{
        {"X-Second", "2"}, {"A-First", "1"}, {"host", "evil.example"}, {"X-Injected", "a\r\nX-Evil: 1"}});
    // The request line expected below keeps the percent escape and the query as they are, while
    // the fragment is not sent.
    open(client, peer.url("/a%20b/c?x=1&y=2#frag"), outcome, extra);
    ASSERT_TRUE(runUntil([&] { return outcome.disconnected > 0; }, 10s));
    settle();

    EXPECT_EQ(outcome.connected, 1);
    EXPECT_EQ(outcome.statusAtConnect, 200);
    EXPECT_FALSE(outcome.dataBeforeConnected);
    EXPECT_EQ(outcome.headersAtConnect.at("etag"), "\"v1\"");
    EXPECT_EQ(outcome.headersAtConnect.at("icy-name"), "Test Radio");
    // Content-Type from okHead plus ETag and icy-name make three; the line without a colon adds no
    // entry.
    EXPECT_EQ(outcome.headersAtConnect.size(), 3u);
    EXPECT_EQ(outcome.body, first + rest);
    ASSERT_FALSE(outcome.chunks.empty());
    // Starts at 1 because the first chunk may consist of what was read along with the head. The
    // 4096-byte limit is checked on the chunks after it.
    for (std::size_t i = 1; i < outcome.chunks.size(); ++i) {
        EXPECT_LE(outcome.chunks[i], 4096u) << "chunk " << i;
    }
    EXPECT_EQ(outcome.disconnected, 1);
    // With no Content-Length the server's close is the regular end of a body, so a normal finish
    // also arrives as a disconnect carrying eof and the general read failure text.
    EXPECT_EQ(outcome.error, boost::asio::error::eof);
    EXPECT_EQ(outcome.text, "Reading streaming audio failed");
    EXPECT_TRUE(client->closing);

    // Non-default port in Host; extra headers in name order, never a second Host line or a smuggled line.
    const std::string expected =
        "GET /a%20b/c?x=1&y=2 HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
        "\r\nUser-Agent: tavlostream\r\nAccept: */*\r\nicy-metadata: 1\r\n"
        "A-First: 1\r\nX-Second: 2\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0], expected);
    // Gives up the test's reference before the log is searched, so that a message written by the
    // destructor would be found there.
    client.reset();
    EXPECT_EQ(log().find("destroyed before being stopped"), std::string::npos) << log();
}

TEST_F(HTTPClientTest, StatusLinesAndHeadBlocksAreJudgedAndReportedOnce) {
    const struct {
        const char* label;
        std::string response;
        int connected;
        // Also steers the peer: with a text the script keeps the connection open, without one it
        // returns and the peer closes.
        std::string text; // empty: the body ends normally
        // The row without header lines shows where the body begins. After the status line's CRLF
        // the next CRLF is the blank line, so of the four CRLFs sent the last two belong to the
        // body, which is "\r\n\r\nxyz".
        std::string body;
    } rows[] = {
        {"ICY status line", "ICY 200 OK\r\nicy-metaint: 8192\r\n\r\nAUDIO", 1, "", "AUDIO"},
        {"no header lines at all keeps the first body bytes", "HTTP/1.0 200 OK\r\n\r\n\r\n\r\nxyz", 1, "",
         "\r\n\r\nxyz"},
        {"404 keeps the blank before the message", "HTTP/1.0 404 Not Found\r\n\r\n", 0,
         "Bad status code: HTTP/1.0 404  Not Found", ""},
        {"303 is not followed", "HTTP/1.1 303 See Other\r\nLocation: /x\r\n\r\n", 0,
         "Bad status code: HTTP/1.1 303  See Other", ""},
        {"version without a slash", "HTTP 200 OK\r\n\r\n", 0, "Invalid HTTP response: HTTP 200  OK", ""},
        {"no status code", "HTTP/1.0 OK\r\n\r\n", 0, "Invalid HTTP response: HTTP/1.0 0 ", ""},
        {"garbage", "SSH-2.0-OpenSSH_9.2\r\n", 0, "Invalid HTTP response: SSH-2.0-OpenSSH_9.2 0 ", ""},
        {"over-long header block", "HTTP/1.0 200 OK\r\nX-Long: " + std::string(20000, 'x') + "\r\n\r\n", 0,
         "Response head larger than 16384 bytes", ""},
        {"over-long status line", "HTTP/1.0 200 " + std::string(20000, 'x') + "\r\n\r\n", 0,
         "Response head larger than 16384 bytes", ""},
        {"302 without Location", "HTTP/1.0 302 Found\r\n\r\n", 0, "Redirect without location: 302", ""},
    };
    // Each row gets a fresh peer, client and outcome, so a verdict cannot carry over. Both
    // over-long rows send 20000 bytes on one line, beyond the 16384-byte limit, once in a header
    // and once in the status line.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ScriptedPeer peer([&](PeerConnection& c, int) {
            c.send(row.response);
            // Keep the connection open: only the client's own verdict may end the exchange.
            if (!row.text.empty()) {
                // Returns as soon as the client hangs up, so a correct client does not wait here
                // for the full 3 seconds.
                c.waitForClientClose(3s);
            }
        });
        auto client = makeClient();
        ClientOutcome outcome;
        open(client, peer.url("/m"), outcome);
        ASSERT_TRUE(runUntil([&] { return outcome.disconnected > 0; }, 10s));
        settle(200ms);
        EXPECT_EQ(outcome.connected, row.connected);
        EXPECT_EQ(outcome.disconnected, 1);
        if (row.text.empty()) {
            EXPECT_EQ(outcome.text, "Reading streaming audio failed");
            EXPECT_EQ(outcome.error, boost::asio::error::eof);
        } else {
            EXPECT_EQ(outcome.text, row.text);
            EXPECT_TRUE(outcome.error) << outcome.error.message();
            // eof would mean that the client merely noticed a closed connection. Any other error
            // shows that it judged the response itself while the peer was still holding the
            // connection open.
            EXPECT_NE(outcome.error, boost::asio::error::eof);
        }
        EXPECT_EQ(outcome.body, row.body);
        EXPECT_TRUE(client->closing);
    }
}

TEST_F(HTTPClientTest, RedirectsAreFollowedRelativeToTheURLWithinALimit) {
    // A relative location on the same host: the extra headers go along.
    ScriptedPeer chain(
        [](PeerConnection& c, int index) {
            // Each hop is a new connection, so the connection index tells the first request from
            // the redirected one, and the peer is given room for exactly two.
            if (index == 0) {
                c.send("HTTP/1.0 302 Found\r\nLocation: /second?q=1\r\n\r\n");
            } else {
                c.send(okHead() + "final");
            }
        },
        2);
    auto client = makeClient();
    ClientOutcome outcome;
    open(client, chain.url("/first"), outcome, std::make_shared<Headers>(Headers{{"X-Token", "t"}}));
    ASSERT_TRUE(runUntil([&] { return outcome.disconnected > 0; }, 10s));
    // The redirect answer itself must not be reported as a connect; only the final response
    // counts.
    EXPECT_EQ(outcome.connected, 1);
    EXPECT_EQ(outcome.body, "final");
    EXPECT_EQ(outcome.text, "Reading streaming audio failed");
    ASSERT_EQ(chain.requests().size(), 2u);
    // rfind with position 0 looks only at the start of the string, so this is a test for a prefix.
    EXPECT_EQ(chain.requests()[1].rfind("GET /second?q=1 HTTP/1.0\r\n", 0), 0u) << chain.requests()[1];
    EXPECT_NE(chain.requests()[1].find("X-Token: t\r\n"), std::string::npos) << "same host keeps the headers";
    // After a redirect the client's URL is the resolved absolute address, not the relative text of
    // the Location line.
    EXPECT_EQ(client->url, chain.url("/second?q=1"));
}

TEST_F(HTTPClientTest, RedirectToAnotherHostDropsTheExtraHeaders) {
    // The script needs the peer's port, which is known only once the peer exists. It is stored
    // after construction and before the client opens, and it is atomic because the script reads it
    // on the worker thread.
    std::atomic<int> port{0};
    ScriptedPeer peer(
        [&](PeerConnection& c, int index) {
            if (index == 0) {
                // Same listener and port as the first request, but localhost in place of
                // 127.0.0.1. The host is compared as written, so this counts as another host
                // although it leads to the same machine.
                c.send("HTTP/1.0 301 Moved\r\nLocation: http://localhost:" + std::to_string(port.load()) +
                       "/other\r\n\r\n");
            } else {
                c.send(okHead() + "x");
            }
        },
        2);
    port = peer.port();
    auto client = makeClient();
    ClientOutcome outcome;
    open(client, peer.url("/start"), outcome,
         std::make_shared<Headers>(Headers{{"Authorization", "Basic eDp5"}}));
    ASSERT_TRUE(runUntil([&] { return outcome.disconnected > 0; }, 10s));
    EXPECT_EQ(outcome.body, "x");
    ASSERT_EQ(peer.requests().size(), 2u);
    EXPECT_NE(peer.requests()[0].find("Authorization: Basic eDp5"), std::string::npos);
    EXPECT_EQ(peer.requests()[1].find("Authorization"), std::string::npos) << peer.requests()[1];
    // The Host line must name the redirect target, not the host of the first request.
    EXPECT_NE(peer.requests()[1].find("Host: localhost:" + std::to_string(peer.port())), std::string::npos);
}

TEST_F(HTTPClientTest, ARedirectLoopEndsAfterFiveHops) {
    // The peer accepts up to 10 connections, more than the client should make. The limit observed
    // is therefore the client's and not that of a peer that stopped accepting.
    ScriptedPeer peer(
        [](PeerConnection& c, int) { c.send("HTTP/1.0 302 Found\r\nLocation: /again\r\n\r\n"); }, 10);
    auto client = makeClient();
    ClientOutcome outcome;
    open(client, peer.url("/loop"), outcome);
    ASSERT_TRUE(runUntil([&] { return outcome.disconnected > 0; }, 10s));
    settle();
    EXPECT_EQ(outcome.disconnected, 1);
    EXPECT_EQ(outcome.connected, 0);
    EXPECT_EQ(outcome.text.rfind("Too many redirects", 0), 0u) << outcome.text;
    // The first request plus five followed redirects make six; the sixth 302 is the one that is
    // refused.
    EXPECT_EQ(peer.requests().size(), 6u);
}

// Regression: a URL or a redirect of another scheme (gopher:) was fetched as plain HTTP from its host
// and port, and the origin cache followed redirects to any server.
TEST_F(HTTPClientTest, OnlyHttpAndHttpsAreFetchedAndAnOriginBoundClientStaysOnItsOrigin) {
    // Answers any request with a body of its own and counts it, so following a redirect that
    // should be refused would show in requests(). It lives across all the rows below.
    ScriptedPeer elsewhere([](PeerConnection& c, int) { c.send(okHead() + "elsewhere"); }, 4);
    // Points at a listener that really answers, so a client that ignored the scheme would succeed
    // visibly instead of failing for want of a server.
    const std::string gopher = "gopher://127.0.0.1:" + std::to_string(elsewhere.port()) + "/_SET%20k%20v";
    {
        auto client = makeClient();
        ClientOutcome outcome;
        open(client, gopher, outcome);
        ASSERT_TRUE(runUntil([&] { return outcome.disconnected > 0; }, 10s));
        EXPECT_EQ(outcome.text.rfind("Refused URL of a scheme other than http or https", 0), 0u) << outcome.text;
    }
    const struct {
        const char* label;
        std::string location;
        // Copied into redirectsStayOnOrigin. The last row repeats the target of the second with
        // the flag off, which shows that the flag alone causes the refusal.
        bool originBound;
        const char* refusal; // empty: followed
    } rows[] = {
        {"gopher", gopher, false, "Refused redirect to a scheme other than http or https"},
        {"another port", elsewhere.url("/x"), true, "Refused redirect to another origin"},
        {"another host name", elsewhere.url("/x", "localhost"), true, "Refused redirect to another origin"},
        {"another port, not bound", elsewhere.url("/x"), false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The peer is shared by all rows, so a refusal is checked against the count before the
        // row, not against zero.
        const std::size_t before = elsewhere.requests().size();
        ScriptedPeer origin(
            [&row](PeerConnection& c, int index) {
                // Only the first connection is redirected. A client that wrongly came back here
                // would receive "same", which differs from the body expected of the other server.
                c.send(index == 0 ? "HTTP/1.0 302 Found\r\nLocation: " + row.location + "\r\n\r\n"
                                  : okHead() + "same");
            },
            2);
        auto client = makeClient();
        // Set before the exchange is opened, so that it is in force when the redirect arrives.
        client->redirectsStayOnOrigin = row.originBound;
        ClientOutcome outcome;
        open(client, origin.url("/start"), outcome);
        ASSERT_TRUE(runUntil([&] { return outcome.disconnected > 0; }, 10s));
        // The refusal is a plain C string, so an empty one is recognised by its first character.
        if (*row.refusal != '\0') {
            EXPECT_EQ(outcome.connected, 0);
            EXPECT_EQ(outcome.text.rfind(row.refusal, 0), 0u) << outcome.text;
            EXPECT_EQ(elsewhere.requests().size(), before);
        } else {
            EXPECT_EQ(outcome.body, "elsewhere");
        }
    }
    // On its own origin an origin-bound client follows as any other.
    ScriptedPeer origin(
        [](PeerConnection& c, int index) {
            c.send(index == 0 ? "HTTP/1.0 302 Found\r\nLocation: /moved\r\n\r\n" : okHead() + "moved");
        },
        2);
    auto client = makeClient();
    // The relative Location resolves to the same scheme, host and port, so the restriction must
    // let it through.
    client->redirectsStayOnOrigin = true;
    ClientOutcome outcome;
    open(client, origin.url("/start"), outcome);
    ASSERT_TRUE(runUntil([&] { return outcome.disconnected > 0; }, 10s));
    EXPECT_EQ(outcome.body, "moved");
}

TEST_F(HTTPClientTest, ConnectFailuresAndBindEndpoint) {
    // A refused port: one report naming the step.
    const int closedPort = tavl::test::freePort();
    auto refused = makeClient();
    ClientOutcome refusedOutcome;
    open(refused, "http://127.0.0.1:" + std::to_string(closedPort) + "/m", refusedOutcome);
    ASSERT_TRUE(runUntil([&] { return refusedOutcome.disconnected > 0; }, 10s));
    settle();
    EXPECT_EQ(refusedOutcome.disconnected, 1);
    EXPECT_EQ(refusedOutcome.text, "connect");
    EXPECT_EQ(refusedOutcome.error, boost::asio::error::connection_refused);

    // A URL that does not parse opens nothing.
    auto unparsable = makeClient();
    ClientOutcome badUrl;
    // The opening bracket starts an IPv6 address that is never closed. Even without any network
    // activity the failure is expected through the same disconnect callback, with the URL in its
    // text.
    open(unparsable, "http://[bad", badUrl);
    ASSERT_TRUE(runUntil([&] { return badUrl.disconnected > 0; }, 5s));
    EXPECT_EQ(badUrl.text, "Failed to parse URL: http://[bad");
    EXPECT_EQ(badUrl.error, boost::asio::error::not_found);

    // The bind endpoint is the connection's local address.
    ScriptedPeer peer([](PeerConnection& c, int) { c.send(okHead() + "b"); });
    auto bound = makeClient();
    ClientOutcome boundOutcome;
    open(bound, peer.url("/m"), boundOutcome, nullptr,
         tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 0));
    ASSERT_TRUE(runUntil([&] { return boundOutcome.disconnected > 0; }, 10s));
    EXPECT_EQ(boundOutcome.body, "b");
    ASSERT_EQ(peer.peerAddresses().size(), 1u);
    EXPECT_EQ(peer.peerAddresses()[0], "127.0.0.2");
}

// The real 15-second budget on a server that accepts and never answers.
TEST_F(HTTPClientTest, SilentServerTimesOutAfterFifteenSeconds) {
    // A client's deadline is the process's outgoing-request timer (15 s by default, TimingsTest), shortened
    // here: the client gives up once it has passed, not before, and not much later.
    tavl::test::TimingsOverride timers([](tavl::Timings& t) { t.outgoingRequest = 1500ms; });
    // The 25 seconds are only an upper bound that outlasts the client's deadline; the wait ends as
    // soon as the client gives up and closes.
    ScriptedPeer peer([](PeerConnection& c, int) { c.waitForClientClose(25s); });
    auto client = makeClient();
    ClientOutcome outcome;
    // Taken before the exchange is queued, so the measured time covers the whole attempt.
    const auto started = std::chrono::steady_clock::now();
    open(client, peer.url("/m"), outcome);
    ASSERT_TRUE(runUntil([&] { return outcome.disconnected > 0; }, 10s));
    const auto took = std::chrono::steady_clock::now() - started;
    settle();
    EXPECT_EQ(outcome.disconnected, 1);
    EXPECT_EQ(outcome.text, "timed out");
    EXPECT_EQ(outcome.error, boost::asio::error::timed_out);
    // The lower bound leaves 100 ms of tolerance under the configured 1500 ms. The upper bound is
    // the 10-second limit of the runUntil above.
    EXPECT_GE(took, 1400ms);
}

TEST_F(HTTPClientTest, BodyReadsPushTheDeadlineForward) {
    // Each gap of 200 ms stays within the 700 ms budget while the ten together take 2 seconds. A
    // deadline set once and not renewed would expire after the third byte, at about 600 ms, and
    // before the fourth at 800 ms.
    tavl::test::TimingsOverride timers([](tavl::Timings& t) { t.outgoingRequest = 700ms; });
    std::atomic<bool> paused{false};
    ScriptedPeer peer([&](PeerConnection& c, int) {
        c.send(okHead());
        // Two seconds of trickle, longer than the budget, then silence.
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(200ms);
            c.send("z");
        }
        // Set only after the last byte has been sent, so finding it true when the client reports
        // proves that the timeout came from the silence and not during the trickle.
        paused = true;
        c.waitForClientClose(5s);
    });
    auto client = makeClient();
    ClientOutcome outcome;
    open(client, peer.url("/m"), outcome);
    ASSERT_TRUE(runUntil([&] { return outcome.disconnected > 0; }, 10s));
    EXPECT_TRUE(paused) << "timed out while bytes were still arriving";
    // All ten bytes must have been delivered before the timeout, so a late deadline costs no data.
    EXPECT_EQ(outcome.body, std::string(10, 'z'));
    EXPECT_EQ(outcome.text, "timed out");
}

TEST_F(HTTPClientTest, StopEndsAStreamWithOneAbortedReport) {
    ScriptedPeer peer([](PeerConnection& c, int) {
        c.send(okHead() + "start");
        c.waitForClientClose(5s);
    });
    auto client = makeClient();
    ClientOutcome outcome;
    open(client, peer.url("/m"), outcome);
    ASSERT_TRUE(runUntil([&] { return !outcome.body.empty(); }, 10s));
    int stopped = 0;
    // Both stops are requested before the context runs again, so the second arrives while the
    // first is still unfinished. The different increments tell which callbacks ran: 1 means only
    // the first, 11 would mean both.
    client->stop([&] { ++stopped; });
    client->stop([&] { stopped += 10; });
    ASSERT_TRUE(runUntil([&] { return outcome.disconnected > 0; }, 5s));
    settle();
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(outcome.disconnected, 1);
    // The suffix and the aborted error set a requested stop apart from a stream that ended because
    // the server closed.
    EXPECT_EQ(outcome.text, "Reading streaming audio failed - operation aborted");
    EXPECT_EQ(outcome.error, boost::asio::error::operation_aborted);
    // A stop after the end runs nothing.
    client->stop([&] { stopped += 100; });
    settle(100ms);
    EXPECT_EQ(stopped, 1);
}

TEST_F(HTTPClientTest, ClearedCallbacksStaySilentWhateverIsPending) {
    // Every phase at which an owner may drop a client: resolving, connected without an answer,
    // streaming. Each client is cleared, stopped and dropped; nothing may be called afterwards.
    ScriptedPeer silent([](PeerConnection& c, int) { c.waitForClientClose(5s); });
    ScriptedPeer streaming(
        [](PeerConnection& c, int) {
            c.send(okHead() + "s");
            // Sends up to 50 blocks 10 ms apart, so data keeps coming for about half a second
            // while the client is dropped. A failed send ends the loop early once the client is
            // gone.
            for (int i = 0; i < 50 && c.send(std::string(1000, 'q')); ++i) {
                std::this_thread::sleep_for(10ms);
            }
        },
        1);
    const struct {
        const char* label;
        std::string url;
        // Tells when the wanted phase has been reached. In the resolving row it holds at once, so
        // the context has not run yet: openURL and the clearing are both queued, and the strand
        // runs them one right after the other.
        std::function<bool(const ClientOutcome&)> readyToDrop;
    } rows[] = {
        {"while resolving", "http://localhost:" + std::to_string(tavl::test::freePort()) + "/m",
         [](const ClientOutcome&) { return true; }},
        {"waiting for the status line", silent.url("/m"),
         [&](const ClientOutcome&) { return silent.accepted() >= 1; }},
        {"while streaming", streaming.url("/m"), [](const ClientOutcome& o) { return !o.body.empty(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto client = makeClient();
        ClientOutcome outcome;
        open(client, row.url, outcome);
        ASSERT_TRUE(runUntil([&] { return row.readyToDrop(outcome); }, 10s));
        // A snapshot to compare with later, since the streaming row has rightly received a connect
        // and some data by now.
        const ClientOutcome before = outcome;
        int stopped = 0;
        // Posted to the strand, which keeps the order: the queued openURL runs first, then the
        // clearing, then the stop. Callbacks are cleared before stopping so that the abort itself
        // is not reported.
        boost::asio::post(strand, [client, &stopped] {
            client->clearCallbacks();
            client->stop([&stopped] { ++stopped; });
        });
        // Observes the client without keeping it alive. Once the test's reference is gone, only
        // the posted handler and the client's pending operations can hold it, and all of them must
        // have let go by the end of the settling time.
        std::weak_ptr<HTTPClient> watch = client;
        client.reset();
        settle(500ms);
        EXPECT_EQ(outcome.disconnected, 0);
        EXPECT_EQ(outcome.connected, before.connected);
        EXPECT_EQ(outcome.body, before.body);
        EXPECT_TRUE(watch.expired()) << "a pending operation still holds the client";
    }
    EXPECT_EQ(log().find("destroyed before being stopped"), std::string::npos) << log();
}

TEST_F(HTTPClientTest, ReopeningWhileConnectedStartsExactlyOneNewExchange) {
    ScriptedPeer peer(
        [](PeerConnection& c, int index) {
            c.send(okHead() + (index == 0 ? "old" : "new"));
            // The peer handles one connection at a time, so holding the first open makes the
            // second wait until the client has closed the old one. The new exchange can only be
            // answered if reopening really drops the old connection.
            if (index == 0) {
                c.waitForClientClose(5s);
            }
        },
        2);
    auto client = makeClient();
    ClientOutcome first;
    open(client, peer.url("/one"), first);
    ASSERT_TRUE(runUntil([&] { return first.body == "old"; }, 10s));
    // A separate outcome, so that a late callback of the replaced exchange would land in the first
    // one and be told apart from the new exchange's own.
    ClientOutcome second;
    open(client, peer.url("/two"), second);
    ASSERT_TRUE(runUntil([&] { return second.disconnected > 0; }, 10s));
    settle();
    // The replaced exchange is dropped without a report; only the new one may end with a
    // disconnect.
    EXPECT_EQ(first.disconnected, 0) << "the replaced exchange reported: " << first.text;
    EXPECT_EQ(second.connected, 1);
    EXPECT_EQ(second.body, "new");
    EXPECT_EQ(second.text, "Reading streaming audio failed");
}

TEST_F(HTTPClientTest, CallbacksMayStopOrClearTheClientFromInside) {
    ScriptedPeer peer(
        [](PeerConnection& c, int) {
            c.send(okHead() + "first");
            c.waitForClientClose(5s);
        },
        2);
    // Stopped from inside onData: the first chunk is the last one, then one aborted report.
    {
        // Calls openURL directly rather than through open(), since the callbacks themselves have
        // to act on the client here.
        auto client = makeClient();
        ClientOutcome outcome;
        boost::asio::post(strand, [client, &outcome, url = peer.url("/m")] {
            client->openURL(
                url, tcp::endpoint(), nullptr, [] {}, nullptr,
                [&outcome](const boost::system::error_code& e, const std::string& text) {
                    ++outcome.disconnected;
                    outcome.error = e;
                    outcome.text = text;
                },
                [raw = client.get(), &outcome](const char* bytes, int count) {
                    outcome.body.append(bytes, static_cast<std::size_t>(count));
                    // Stops the client while it is still inside its own data callback, and passes
                    // no completion callback. The disconnect report must still follow exactly
                    // once.
                    raw->stop(nullptr);
                });
        });
        ASSERT_TRUE(runUntil([&] { return outcome.disconnected > 0; }, 10s));
        settle();
        EXPECT_EQ(outcome.body, "first");
        EXPECT_EQ(outcome.disconnected, 1);
        EXPECT_EQ(outcome.error, boost::asio::error::operation_aborted);
    }
    // Cleared and stopped from inside onConnected: silence, and the callback's own state survives.
    {
        auto client = makeClient();
        // Each callback adds an amount of its own (7, 100 or 1000), so the sum shows which of them
        // ran. Exactly 7 means the connect callback ran once and nothing came after it.
        int calls = 0;
        auto token = std::make_shared<int>(7);
        boost::asio::post(strand, [client, &calls, token, url = peer.url("/m")] {
            client->openURL(
                url, tcp::endpoint(), nullptr,
                [raw = client.get(), &calls, token] {
                    // Clears the very callback that is running. The lambda's captures must survive
                    // until it returns, because the token and the counter are used two lines
                    // further down.
                    raw->clearCallbacks();
                    raw->stop(nullptr);
                    calls += *token;
                },
                nullptr, [&calls](const boost::system::error_code&, const std::string&) { calls += 100; },
                [&calls](const char*, int) { calls += 1000; });
        });
        ASSERT_TRUE(runUntil([&] { return calls > 0; }, 10s));
        settle();
        EXPECT_EQ(calls, 7);
    }
}

// ---- TLS ----

// Certificates made at test time: a CA, a server certificate for localhost and 127.0.0.1 and one for
// another name (both signed by the CA), and a self-signed certificate for localhost.
class HTTPClientTLSTest : public HTTPClientTest {
  protected:
    void SetUp() override {
        // Done first, even before the check for the tool. TearDown also runs for a skipped test
        // and needs the saved logger to restore.
        HTTPClientTest::SetUp();
        if (!tavl::test::haveTool("openssl")) {
            GTEST_SKIP() << "openssl not installed";
        }
        tree = std::make_unique<tavl::test::TempTree>();
        dir = tree->conf();
        // The CA must exist before issue() can sign with it. -nodes leaves the key without a
        // passphrase, as nobody is there to type one.
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=Test CA"});
        issue("good", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1");
        issue("other", "other.example", "subjectAltName=DNS:other.example");
        // Carries the right names but is signed by itself, while "other" is signed by the CA but
        // carries the wrong name. Each bad certificate thus fails for one reason only, and both
        // checks are tested separately.
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", path("self.key"), "-out", path("self.pem"), "-days", "2", "-subj",
                 "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
        // A Boost.Asio context does not verify the peer unless told to, so without this line the
        // untrusted certificate would be accepted. The test CA is the only root loaded, which
        // makes the result independent of the machine's own certificates.
        clientContext->set_verify_mode(boost::asio::ssl::verify_peer);
        clientContext->load_verify_file(path("ca.pem"));
    }
    // By now the peers local to the test body are gone and their threads joined, so no connection
    // still uses these contexts.
    void TearDown() override {
        for (SSL_CTX* context : serverContexts) {
            SSL_CTX_free(context);
        }
        HTTPClientTest::TearDown();
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    // A failed ASSERT leaves only this helper: the failure is recorded but the caller goes on.
    // That form of check also requires the function to return void.
    void openssl(const std::vector<std::string>& args) {
        tavl::test::ChildProcess child(dir, "openssl", "openssl", args);
        ASSERT_EQ(child.wait(20s), 0) << child.stderrText();
    }

    // Makes a key with a signing request, then has the CA sign it. The alternative names are
    // supplied through the extension file at signing time, because openssl x509 does not by
    // default take extensions over from the request.
    void issue(const std::string& name, const std::string& commonName, const std::string& altNames) {
        tavl::test::writeFile(dir / (name + ".ext"), altNames + "\n");
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/CN=" + commonName});
        openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                 "-CAcreateserial", "-out", path(name + ".pem"), "-days", "2", "-extfile",
                 path(name + ".ext")});
    }

    // Returns a context that the fixture keeps and frees, so callers pass it on without releasing
    // it. The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    SSL_CTX* serverContext(const std::string& name) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        EXPECT_EQ(SSL_CTX_use_certificate_chain_file(context, path(name + ".pem").c_str()), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(context, path(name + ".key").c_str(), SSL_FILETYPE_PEM), 1);
        serverContexts.push_back(context);
        return context;
    }

    std::unique_ptr<tavl::test::TempTree> tree;
    std::filesystem::path dir;
    std::shared_ptr<boost::asio::ssl::context> clientContext =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls);
    std::vector<SSL_CTX*> serverContexts;
};

TEST_F(HTTPClientTLSTest, TrustedCertificateForTheHostStreamsWithServerName) {
    ScriptedPeer peer([](PeerConnection& c, int) { c.send(okHead() + clientPattern(9000)); }, 1,
                      serverContext("good"));
    auto client = makeClient(clientContext);
    ClientOutcome outcome;
    // localhost may resolve to ::1 first, where nothing listens: the next address is tried.
    open(client, peer.url("/secure", "localhost"), outcome);
    ASSERT_TRUE(runUntil([&] { return outcome.disconnected > 0; }, 10s));
    EXPECT_EQ(outcome.connected, 1);
    EXPECT_EQ(outcome.body, clientPattern(9000));
    EXPECT_EQ(outcome.disconnected, 1);
    EXPECT_EQ(outcome.text, "Reading streaming audio failed");
    ASSERT_EQ(peer.serverNames().size(), 1u);
    // The name is sent without the port, unlike the Host line checked below.
    EXPECT_EQ(peer.serverNames()[0], "localhost");
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(
        peer.requests()[0].rfind("GET /secure HTTP/1.0\r\nHost: localhost:" + std::to_string(peer.port()), 0),
        0u);
}

TEST_F(HTTPClientTLSTest, WrongNameOrUntrustedCertificateIsRefused) {
    const struct {
        const char* label;
        const char* certificate;
    } rows[] = {
        {"certificate for another name", "other"},
        {"self-signed certificate", "self"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The body must not reach the client: a refused certificate has to end the exchange before
        // any request is sent.
        ScriptedPeer peer([](PeerConnection& c, int) { c.send(okHead() + "secret"); }, 1,
                          serverContext(row.certificate));
        auto client = makeClient(clientContext);
        ClientOutcome outcome;
        open(client, peer.url("/m", "localhost"), outcome);
        ASSERT_TRUE(runUntil([&] { return outcome.disconnected > 0; }, 10s));
        settle();
        EXPECT_EQ(outcome.connected, 0);
        EXPECT_EQ(outcome.disconnected, 1);
        EXPECT_EQ(outcome.body, "");
        EXPECT_EQ(outcome.text, "HTTP client could not be started - SSL/TLS handshake failed.");
        EXPECT_NE(log().find("SSL/TLS handshake failed"), std::string::npos);
        // An empty list shows that the handshake failed on the peer's side as well, so the request
        // with its path and headers did not leave the client.
        EXPECT_TRUE(peer.requests().empty());
    }
}

TEST_F(HTTPClientTLSTest, RedirectFromHttpsToHttpIsRefused) {
    // Declared before the TLS peer, whose script refers to it, so it is destroyed after that
    // peer's thread has ended.
    ScriptedPeer plain([](PeerConnection& c, int) { c.send(okHead() + "plain"); });
    ScriptedPeer peer([&](PeerConnection& c,
                          int) { c.send("HTTP/1.0 302 Found\r\nLocation: " + plain.url("/x") + "\r\n\r\n"); },
                      1, serverContext("good"));
    auto client = makeClient(clientContext);
    ClientOutcome outcome;
    open(client, peer.url("/m"), outcome);
    ASSERT_TRUE(runUntil([&] { return outcome.disconnected > 0; }, 10s));
    settle();
    EXPECT_EQ(outcome.connected, 0);
    EXPECT_EQ(outcome.text.rfind("Refused redirect from https", 0), 0u) << outcome.text;
    // Checks accepted connections rather than requests: the client must not even connect to the
    // plain server.
    EXPECT_EQ(plain.accepted(), 0);
}

} // namespace
