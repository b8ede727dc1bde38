// The request factory's side of credential decisions, without the binary: what a decision leaves in the
// request, and the replies of refusals on a real connection.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HttpHelpers.h"
#include "MountConfig.h"
#include "ServerConfig.h"
#include "http/HTTPStreamingServer.h"
#include "routing/Authenticator.h"
#include "routing/HTTPSessionFactory.h"
#include "support/LoopbackPeers.h"
#include "support/ConfigOverride.h"

namespace {

using boost::asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Makes the value of an Authorization header; the argument is the plain "user:password" text.
std::string basicCredentials(const std::string& userColonPassword) { return "Basic " + base64Encode(userColonPassword); }

// Server, client sockets and factories share one io_context that the test thread runs itself.
// Nothing asynchronous moves between those runs, so a test can set up a request completely before
// its answer is sent.
class HTTPSessionFactoryAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port; the tests read the chosen one back from the
        // acceptor.
        server = std::make_shared<HTTPStreamingServer>(io, ListenSocketConfig{"127.0.0.1", 0, false, nullptr},
                                                       nullptr, nullptr);
    }

    // A factory over a socket that is not connected: enough for everything but I/O.
    std::shared_ptr<HTTPSessionFactory> makeFactory() {
        tls_socket_t socket(tcp::socket(io), server->serverTLSContext, false);
        return std::make_shared<HTTPSessionFactory>(std::move(socket), server.get(), server->clientTLSContext);
    }

    // An entry of the same name is replaced. Without a streamAuth address the mount has no webhook
    // and just its own user and password.
    void setMount(const std::string& name, const std::string& user, const std::string& password,
                  const std::string& streamAuth = {}) {
        auto mount = std::make_shared<MountConfig>();
        mount->name = name;
        mount->username = user;
        mount->password = password;
        mount->streamAuthUrl = streamAuth;
        config.apply([&](ServerConfig& c) { c.mounts[name] = mount; });
    }

    void setAdminPassword(const std::string& password) {
        config.apply([&](ServerConfig& c) { c.adminPassword = password; });
    }

    // Runs the loop (a webhook answers on it) until the decision is in.
    void runUntilDecided(const std::optional<AuthDecision>& decision) {
        // An io_context that ran out of work stays stopped, and run_for would then return at once
        // without doing anything.
        io.restart();
        // The guard counts as work, so a round lasts its full 50 ms even when nothing is queued on
        // the loop at that moment.
        const auto guard = boost::asio::make_work_guard(io);
        // 300 rounds of 50 ms give the webhook up to 15 seconds. Running out of time is not
        // reported here, so the caller has to assert that the decision is set.
        for (int round = 0; round < 300 && !decision; ++round) {
            io.run_for(std::chrono::milliseconds(50));
        }
        io.restart();
    }

    // Runs the action on a factory that holds a real connection and returns all the client receives
    // until the factory has closed it.
    std::string responseTo(const std::map<std::string, std::string>& headers,
                           const std::function<void(HTTPSessionFactory&)>& action) {
        tcp::socket client(io);
        // The blocking connect completes in the listen queue before accept is called, which is why
        // one thread can play both ends.
        client.connect(server->acceptor.local_endpoint());
        tcp::socket accepted(io);
        server->acceptor.accept(accepted);
        auto factory = std::make_shared<HTTPSessionFactory>(tls_socket_t(std::move(accepted), server->serverTLSContext, false),
                                                            server.get(), server->clientTLSContext);
        // No request is parsed here, so the fields the reply depends on are filled in by hand.
        // With keepAlive off the connection ends after the answer, which is what ends the read
        // loop below.
        factory->request.requestLine = "SOURCE /live HTTP/1.0";
        factory->request.httpVersion = "HTTP/1.0";
        factory->request.keepAlive = false;
        factory->requestHeaders = headers;
        action(*factory);
        // Gives up the test's own reference, so that the factory lives just as long as its pending
        // operations hold it and can close the socket when they finish.
        factory.reset();
        // The client has nothing more to send: the factory's linger after the answer ends at once.
        client.shutdown(tcp::socket::shutdown_send);
        // Five seconds is the upper bound; with no work guard the call returns as soon as the last
        // operation is done.
        io.run_for(std::chrono::seconds(5));
        io.restart();

        std::string received;
        char buffer[4096];
        boost::system::error_code error;
        // Reading starts after the loop has run, so the whole answer has to fit into the socket
        // buffers. End of file sets error and ends the loop; the count of 100 reads is a stop for
        // a connection that keeps sending.
        for (int i = 0; i < 100 && !error; ++i) {
            const std::size_t n = client.read_some(boost::asio::buffer(buffer), error);
            received.append(buffer, n);
        }
        return received;
    }

    tavl::test::ConfigOverride config;
    boost::asio::io_context io;
    std::shared_ptr<HTTPStreamingServer> server;
};

TEST_F(HTTPSessionFactoryAuthTest, ADecisionLeavesItsUserAndTheWebhooksHeadersInTheRequest) {
    // Stands in for the webhook: it gives this fixed answer to every request and records what it
    // was sent.
    tavl::test::RecordingServer hook([](const std::string&, int) {
        return std::string("HTTP/1.1 200 OK\r\nicecast-auth-user: 1\r\nicecast-auth-timelimit: 30\r\n"
                           "preroll: /ads/a.mp3\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    // The mount's own user and password differ from the "dj:any" sent below, so admission has to
    // come from the webhook and not from a match with the mount.
    setMount("/t", "source", "pw", hook.base() + "/auth");
    tcp::socket client(io);
    client.connect(server->acceptor.local_endpoint());
    tcp::socket accepted(io);
    server->acceptor.accept(accepted);
    auto factory = std::make_shared<HTTPSessionFactory>(
        tls_socket_t(std::move(accepted), server->serverTLSContext, false), server.get(), server->clientTLSContext);
    factory->request.requestLine = "SOURCE /t HTTP/1.0";
    factory->requestHeaders["authorization"] = basicCredentials("dj:any");
    // The callback writes to this local by reference, so the variable must still exist when the
    // webhook's answer arrives; runUntilDecided() waits for that.
    std::optional<AuthDecision> decision;
    factory->decide(AuthQuestion::source("/t", RefusalForm::WebhookStatus),
                    [&decision](AuthDecision d) { decision = std::move(d); });
    runUntilDecided(decision);
    ASSERT_TRUE(decision);
    EXPECT_TRUE(decision->admitted);
    // The user is the part of the Basic credentials before the colon.
    EXPECT_EQ("dj", factory->requestHeaders["username"]);
    EXPECT_EQ("30", factory->requestHeaders["icecast-auth-timelimit"]);
    EXPECT_EQ("/ads/a.mp3", factory->requestHeaders["preroll"]);
    // The webhook saw the connection's ends.
    ASSERT_EQ(1u, hook.requests().size());
    // The accepted socket has the same local port as the acceptor, so the acceptor's port is the
    // one the webhook must be told.
    EXPECT_THAT(hook.requests()[0], HasSubstr("port=" + std::to_string(server->acceptor.local_endpoint().port())));
}

TEST_F(HTTPSessionFactoryAuthTest, RefusalsCarryTheWebhooksStatusReasonAndChallenge) {
    using Headers = std::map<std::string, std::string>;
    const std::string page401 = "401.html";
    // The texts in lines must occur in the head of the response and those in absent must not.
    // Entries with a CRLF on both sides match a complete header line.
    struct Row {
        const char* label;
        Headers headers;
        std::function<void(HTTPSessionFactory&)> action;
        std::string statusLine;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    };
    // The refusal in the form of the caller, from the headers the webhook left in the request.
    const auto refusal = [](RefusalForm form) {
        // The same three steps for every form: refusalFor picks the refusal from the form and the
        // headers, refusalReply makes a reply of it and reply sends it. The form is captured by
        // value because the action runs long after this call has returned.
        return [form](HTTPSessionFactory& f) { f.reply(refusalReply(refusalFor(form, f.requestHeaders.toMap()))); };
    };
    const auto sourceRefusal = refusal(RefusalForm::WebhookStatus);
    const auto listenerRefusal = refusal(RefusalForm::WebhookRedirectOrChallenge);
    // For a source, "+404" is read as 404 and keeps the reason Unauthorized, as none was given.
    // 200 and 100 are numbers but no refusals, so the status falls back to 401 with the ice-caps
    // header kept. "40x" is not a number and gives the HTML page without that header. For a
    // listener a redirect wins over a challenge that came with it, and the HLS form knows the
    // redirect but ignores the challenge.
    const std::vector<Row> rows = {
        {"status and reason",
         {{"icecast-resp-status", "403"}, {"icecast-resp-reason", "Banned here"}},
         sourceRefusal,
         "HTTP/1.1 403 Banned here",
         {"\r\nice-caps: kick\r\n", "\r\nContent-Length: 0\r\n"},
         {"Content-Type:"}},
        {"reason alone keeps 401", {{"icecast-resp-reason", "Go away"}}, sourceRefusal, "HTTP/1.1 401 Go away",
         {"\r\nice-caps: kick\r\n"}, {"Content-Type:"}},
        {"signed status", {{"icecast-resp-status", "+404"}}, sourceRefusal, "HTTP/1.1 404 Unauthorized",
         {"\r\nice-caps: kick\r\n"}, {}},
        {"a success status is no refusal", {{"icecast-resp-status", "200"}}, sourceRefusal,
         "HTTP/1.1 401 Unauthorized", {"\r\nice-caps: kick\r\n"}, {}},
        {"an interim status is no refusal", {{"icecast-resp-status", "100"}}, sourceRefusal,
         "HTTP/1.1 401 Unauthorized", {"\r\nice-caps: kick\r\n"}, {}},
        {"status that is no number falls back to the page", {{"icecast-resp-status", "40x"}}, sourceRefusal,
         "HTTP/1.1 401 Unauthorized", {"\r\nContent-Type: text/html"}, {"ice-caps"}},
        {"listener redirect",
         {{"icecast-auth-redirect", "http://other.test/x"}, {"icecast-www-authenticate", "Basic"}},
         listenerRefusal,
         "HTTP/1.1 302 Found",
         {"\r\nLocation: http://other.test/x\r\n", "\r\nContent-Length: 0\r\n"},
         {"WWW-Authenticate"}},
        {"listener challenge", {{"icecast-www-authenticate", "Basic realm=\"members\""}}, listenerRefusal,
         "HTTP/1.1 401 Unauthorized", {"\r\nWWW-Authenticate: Basic realm=\"members\"\r\n"}, {}},
        {"listener plain refusal", {}, listenerRefusal, "HTTP/1.1 401 Unauthorized", {}, {"WWW-Authenticate"}},
        {"HLS listener ignores the challenge", {{"icecast-www-authenticate", "Basic realm=\"members\""}},
         refusal(RefusalForm::WebhookRedirect), "HTTP/1.1 401 Unauthorized", {"\r\nContent-Type: text/html"},
         {"WWW-Authenticate"}},
        {"admin challenge", {}, refusal(RefusalForm::AdminChallenge), "HTTP/1.1 401 Unauthorized",
         {"\r\nWWW-Authenticate: Basic realm=\"Icecast2 Server\"\r\n", "\r\nContent-Type: text/html"}, {}},
        {"health challenge", {}, refusal(RefusalForm::HealthChallenge), "HTTP/1.1 401 Unauthorized",
         {"\r\nWWW-Authenticate: Basic realm=\"TAVL Health\" domain=/health\r\n", "\r\nContent-Length: 0\r\n"},
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string response = responseTo(row.headers, row.action);
        EXPECT_THAT(response, StartsWith(row.statusLine + "\r\n"));
        // The + 2 keeps the CRLF that ends the last header line, so an entry of the form
        // "\r\nName: value\r\n" matches there too. The body is cut off, so its text cannot satisfy
        // or spoil a header check.
        const std::string head = response.substr(0, response.find("\r\n\r\n") + 2);
        for (const auto& line : row.lines) {
            EXPECT_THAT(head, HasSubstr(line));
        }
        for (const auto& text : row.absent) {
            EXPECT_THAT(head, Not(HasSubstr(text)));
        }
    }
}

} // namespace
