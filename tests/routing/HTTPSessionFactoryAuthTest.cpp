// Credentials, decisions against the configuration, webhook answers and the refusal replies of the
// request factory, without the binary.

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
#include "hashing.h"
#include "http/HTTPStreamingServer.h"
#include "StreamingException.h"
#include "routing/HTTPSessionFactory.h"
#include "support/ConfigOverride.h"

namespace {

using boost::asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string basic(const std::string& userColonPassword) { return "Basic " + base64Encode(userColonPassword); }

// Which continuation ran, and how often.
struct Outcome {
    int successes = 0;
    int failures = 0;
    std::function<void()> onSuccess() {
        return [this] { ++successes; };
    }
    std::function<void()> onFailure() {
        return [this] { ++failures; };
    }
    // "admitted", "refused", or a description of anything else.
    std::string verdict() const {
        if (successes == 1 && failures == 0) {
            return "admitted";
        }
        if (successes == 0 && failures == 1) {
            return "refused";
        }
        return std::to_string(successes) + " successes, " + std::to_string(failures) + " failures";
    }
};

class HTTPSessionFactoryAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_shared<HTTPStreamingServer>(io, ListenSocketConfig{"127.0.0.1", 0, false, nullptr},
                                                       nullptr, nullptr);
    }

    // A factory over a socket that is not connected: enough for everything but I/O.
    std::shared_ptr<HTTPSessionFactory> makeFactory() {
        tls_socket_t socket(tcp::socket(io), server->serverTLSContext, false);
        return std::make_shared<HTTPSessionFactory>(std::move(socket), server.get(), server->clientTLSContext);
    }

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

    // Runs what the factory posted (a hashed password is checked off the loop) until the verdict is in.
    void runUntilDecided(const Outcome& outcome) {
        io.restart();
        const auto guard = boost::asio::make_work_guard(io);
        for (int round = 0; round < 300 && outcome.successes + outcome.failures == 0; ++round) {
            io.run_for(std::chrono::milliseconds(50));
        }
        io.restart();
    }

    // Runs the action on a factory that holds a real connection and returns all the client receives
    // until the factory has closed it.
    std::string responseTo(const std::map<std::string, std::string>& headers,
                           const std::function<void(HTTPSessionFactory&)>& action) {
        tcp::socket client(io);
        client.connect(server->acceptor.local_endpoint());
        tcp::socket accepted(io);
        server->acceptor.accept(accepted);
        auto factory = std::make_shared<HTTPSessionFactory>(tls_socket_t(std::move(accepted), server->serverTLSContext, false),
                                                            server.get(), server->clientTLSContext);
        factory->request.requestLine = "SOURCE /live HTTP/1.0";
        factory->request.httpVersion = "HTTP/1.0";
        factory->request.keepAlive = false;
        factory->requestHeaders = headers;
        action(*factory);
        factory.reset();
        // The client has nothing more to send: the factory's linger after the answer ends at once.
        client.shutdown(tcp::socket::shutdown_send);
        io.run_for(std::chrono::seconds(5));
        io.restart();

        std::string received;
        char buffer[4096];
        boost::system::error_code error;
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

TEST_F(HTTPSessionFactoryAuthTest, CredentialsComeFromExactlyOneBasicScheme) {
    struct Row {
        const char* label;
        std::optional<std::string> header;
        bool valid;
        std::string user;
        std::string password;
    };
    const std::vector<Row> rows = {
        {"plain pair", basic("source:hackme"), true, "source", "hackme"},
        {"second colon belongs to the password", basic("dj:a:b"), true, "dj", "a:b"},
        {"empty password", basic("dj:"), true, "dj", ""},
        {"empty user name", basic(":pw"), true, "", "pw"},
        {"padding and trailing blanks", "Basic " + base64Encode("ab:c") + " \t ", true, "ab", "c"},
        {"without padding", "Basic YWI6Yw", true, "ab", "c"},
        {"text before the scheme is ignored", "Digest x, Basic " + base64Encode("u:p"), true, "u", "p"},
        {"scheme in lower case", "basic " + base64Encode("u:p"), true, "u", "p"},
        {"scheme in mixed case", "bAsIC " + base64Encode("u:p"), true, "u", "p"},
        {"scheme twice in differing case", "Basic " + base64Encode("u:p") + " BASIC " + base64Encode("v:q"), false, "",
         ""},
        {"scheme twice", "Basic " + base64Encode("u:p") + " Basic " + base64Encode("v:q"), false, "", ""},
        {"no colon", basic("userpassword"), false, "", ""},
        {"nothing encoded", "Basic ", false, "", ""},
        {"another scheme", "Bearer abc", false, "", ""},
        {"no header", std::nullopt, false, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        for (const bool sourceRules : {false, true}) {
            SCOPED_TRACE(sourceRules ? "source rules" : "plain rules");
            auto factory = makeFactory();
            if (row.header) {
                factory->requestHeaders["authorization"] = *row.header;
            }
            std::string user;
            std::string password;
            if (row.valid) {
                ASSERT_TRUE(factory->getCredentials(user, password, sourceRules));
                EXPECT_EQ(row.user, user);
                EXPECT_EQ(row.password, password);
                EXPECT_EQ(row.user, factory->requestHeaders["username"]);
            } else if (!sourceRules) {
                EXPECT_FALSE(factory->getCredentials(user, password, sourceRules));
                EXPECT_EQ(0u, factory->requestHeaders.count("username"));
            } else {
                const std::string expected = row.header ? "Source provided an invalidly formatted Authorization header."
                                                        : "Source failed to provide credentials.";
                try {
                    factory->getCredentials(user, password, sourceRules);
                    ADD_FAILURE() << "no AuthenticationError";
                } catch (const AuthenticationError& e) {
                    EXPECT_EQ(expected, e.what());
                }
            }
        }
    }
}

TEST_F(HTTPSessionFactoryAuthTest, SourcesAndMetadataSendersAreCheckedAgainstTheConfiguration) {
    const std::string hashed = hashPassword("s3cret");
    const std::string hashedAdmin = hashPassword("root-pw");
    struct Row {
        const char* label;
        std::string adminPassword;
        std::string mountUser;
        std::string mountPassword;
        std::string streamAuth;
        std::optional<std::string> credentials;
        bool admitted;
    };
    const std::vector<Row> rows = {
        {"mount credentials", "", "source", "pw", "", "source:pw", true},
        {"wrong password", "", "source", "pw", "", "source:pW", false},
        {"wrong user", "", "source", "pw", "", "dj:pw", false},
        {"no credentials", "", "source", "pw", "", std::nullopt, false},
        {"empty stored password admits nobody", "", "source", "", "", "source:", false},
        {"administrator on any mount", "adm", "source", "pw", "", "admin:adm", true},
        {"administrator with a wrong password", "adm", "source", "pw", "", "admin:pw", false},
        {"without administrator password admin is a plain user", "", "admin", "pw", "", "admin:pw", true},
        {"without administrator password admin is not special", "", "source", "pw", "", "admin:", false},
        {"hashed mount password", "", "source", hashed, "", "source:s3cret", true},
        {"hash text is not the password", "", "source", hashed, "", "source:" + hashed, false},
        {"hashed mount password, wrong password", "", "source", hashed, "", "source:s3cre", false},
        {"hashed administrator password", hashedAdmin, "source", "pw", "", "admin:root-pw", true},
        // The connection cannot name its endpoints, so the webhook is never asked and refuses; the
        // configured passwords must not decide instead.
        {"webhook mount ignores the administrator", "adm", "source", "pw", "http://127.0.0.1:1/auth", "admin:adm",
         false},
        {"webhook mount ignores the mount password", "", "source", "pw", "http://127.0.0.1:1/auth", "source:pw",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        setAdminPassword(row.adminPassword);
        setMount("/t", row.mountUser, row.mountPassword, row.streamAuth);
        auto factory = makeFactory();
        if (row.credentials) {
            factory->requestHeaders["authorization"] = basic(*row.credentials);
        }
        Outcome outcome;
        factory->authenticateSource("/t", outcome.onSuccess(), outcome.onFailure());
        runUntilDecided(outcome);
        EXPECT_EQ(row.admitted ? "admitted" : "refused", outcome.verdict());
    }

    // A mount without an entry of its own and without "/*" is the caller's 404.
    config.apply([](ServerConfig& c) { c.mounts.erase("/*"); });
    auto factory = makeFactory();
    factory->requestHeaders["authorization"] = basic("source:pw");
    Outcome outcome;
    EXPECT_THROW(factory->authenticateSource("/nowhere", outcome.onSuccess(), outcome.onFailure()),
                 MountNotConfiguredException);
    EXPECT_EQ(0, outcome.successes + outcome.failures);
}

TEST_F(HTTPSessionFactoryAuthTest, MetadataUpdatesNeedTheMountCredentialsAndAnUpdateMode) {
    setAdminPassword("adm");
    setMount("/t", "source", "pw");
    struct Row {
        const char* label;
        std::string mode;
        std::string credentials;
        bool admitted;
    };
    const std::vector<Row> rows = {
        {"updinfo", "updinfo", "source:pw", true},
        {"updinfo_auth", "updinfo_auth", "source:pw", true},
        {"administrator is not enough", "updinfo", "admin:adm", false},
        {"other mode", "update", "source:pw", false},
        {"wrong password", "updinfo", "source:x", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto factory = makeFactory();
        factory->requestHeaders["authorization"] = basic(row.credentials);
        Outcome outcome;
        factory->authenticateMetadataUpdate("/t", row.mode, {}, outcome.onSuccess(), outcome.onFailure());
        runUntilDecided(outcome);
        EXPECT_EQ(row.admitted ? "admitted" : "refused", outcome.verdict());
    }
}

TEST_F(HTTPSessionFactoryAuthTest, AdministratorLoginNeedsTheFixedNameAndASetPassword) {
    struct Row {
        const char* label;
        std::string adminPassword;
        std::optional<std::string> credentials;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {"right password", "adm", "admin:adm", true},
        {"other user", "adm", "root:adm", false},
        {"no password configured", "", "admin:", false},
        {"no credentials", "adm", std::nullopt, false},
        {"hashed password", hashPassword("adm"), "admin:adm", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        setAdminPassword(row.adminPassword);
        auto factory = makeFactory();
        if (row.credentials) {
            factory->requestHeaders["authorization"] = basic(*row.credentials);
        }
        EXPECT_EQ(row.accepted, factory->checkAdminCredentials());
    }
}

TEST_F(HTTPSessionFactoryAuthTest, AWebhookAdmitsOnlyThroughAHeaderLineOfItsAnswer) {
    struct Row {
        const char* label;
        std::string expected;
        std::string head;
        std::string body;
        bool admitted;
    };
    const std::vector<Row> rows = {
        {"default line", "", "HTTP/1.1 200 OK\r\nicecast-auth-user: 1", "", true},
        {"name in mixed case", "", "HTTP/1.1 200 OK\r\nIcecast-Auth-User: 1\r\nContent-Length: 0", "", true},
        {"value 0", "", "HTTP/1.1 200 OK\r\nIcecast-Auth-User: 0", "", false},
        {"status is not looked at", "", "HTTP/1.1 500 Internal Server Error\r\nicecast-auth-user: 1", "", true},
        {"no line", "", "HTTP/1.1 200 OK\r\nContent-Length: 20", "", false},
        {"only in the body", "", "HTTP/1.1 200 OK", "icecast-auth-user: 1", false},
        {"inside another header's value", "", "HTTP/1.1 200 OK\r\nX-Note: icecast-auth-user: 1", "", false},
        {"configured line", "X-Listener-OK: yes", "HTTP/1.1 200 OK\r\nx-listener-ok: yes", "", true},
        {"configured line replaces the default", "X-Listener-OK: yes", "HTTP/1.1 200 OK\r\nicecast-auth-user: 1",
         "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto factory = makeFactory();
        std::string head = row.head;
        std::string body = row.body;
        Outcome outcome;
        factory->handleWebhookAuthResponse(row.expected, outcome.onSuccess(), outcome.onFailure(), head, body);
        EXPECT_EQ(row.admitted ? "admitted" : "refused", outcome.verdict());
    }
}

TEST_F(HTTPSessionFactoryAuthTest, TheAnswersControlHeadersAreKeptWhateverTheDecision) {
    for (const bool admitted : {true, false}) {
        SCOPED_TRACE(admitted ? "admitted" : "refused");
        auto factory = makeFactory();
        factory->requestHeaders["icecast-auth-timelimit"] = "999";
        std::string head = std::string("HTTP/1.1 200 OK\r\n") + (admitted ? "Icecast-Auth-User: 1\r\n" : "") +
                           "Icecast-Auth-Timelimit:  30 \r\nicecast-auth-redirect: http://x.test/a?b=1\r\n"
                           "ICECAST-RESP-STATUS: 403\r\nicecast-resp-reason: Banned here\r\n"
                           "icecast-www-authenticate: Basic realm=\"m\"\r\nPreroll: /ads/a.mp3\r\n"
                           "postroll: /ads/b.mp3\r\nX-Other: 1";
        std::string body;
        Outcome outcome;
        factory->handleWebhookAuthResponse("", outcome.onSuccess(), outcome.onFailure(), head, body);
        EXPECT_EQ(admitted ? "admitted" : "refused", outcome.verdict());
        const std::map<std::string, std::string> expected = {
            {"icecast-auth-timelimit", "30"},
            {"icecast-auth-redirect", "http://x.test/a?b=1"},
            {"icecast-resp-status", "403"},
            {"icecast-resp-reason", "Banned here"},
            {"icecast-www-authenticate", "Basic realm=\"m\""},
            {"preroll", "/ads/a.mp3"},
            {"postroll", "/ads/b.mp3"},
        };
        EXPECT_EQ(expected, factory->requestHeaders);
    }
}

// The kept values go into the refusal's status line, Location and challenge: a control byte there would
// break or extend the head, and a Latin-1 reason would not be UTF-8.
TEST_F(HTTPSessionFactoryAuthTest, TheAnswersControlHeadersKeepNoControlByte) {
    auto factory = makeFactory();
    std::string head = std::string("HTTP/1.1 200 OK\r\nicecast-auth-redirect: http://x.test/\x1b[2J") + '\0' +
                       "a\r\nicecast-resp-reason: Ban\x01ned \xE9t\xE9\r\n"
                       "icecast-www-authenticate: Basic\x7F realm=\"m\"";
    std::string body;
    Outcome outcome;
    factory->handleWebhookAuthResponse("", outcome.onSuccess(), outcome.onFailure(), head, body);
    EXPECT_EQ("refused", outcome.verdict());
    const std::map<std::string, std::string> expected = {
        {"icecast-auth-redirect", "http://x.test/ [2J a"},
        {"icecast-resp-reason", "Ban ned \xC3\xA9t\xC3\xA9"},
        {"icecast-www-authenticate", "Basic  realm=\"m\""},
    };
    EXPECT_EQ(expected, factory->requestHeaders);
}

TEST_F(HTTPSessionFactoryAuthTest, RefusalsCarryTheWebhooksStatusReasonAndChallenge) {
    using Headers = std::map<std::string, std::string>;
    const std::string page401 = "401.html";
    struct Row {
        const char* label;
        Headers headers;
        std::function<void(HTTPSessionFactory&)> action;
        std::string statusLine;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    };
    const auto sourceRefusal = [](HTTPSessionFactory& f) {
        if (!f.trySendWebhookAuthFailure()) {
            f.sendUnauthorized({});
        }
    };
    const auto listenerRefusal = [](HTTPSessionFactory& f) { f.sendListenerRefusal(); };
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
        {"redirect without target", {}, [](HTTPSessionFactory& f) { f.sendAuthRedirect(); },
         "HTTP/1.1 404 Not Found", {}, {"Location:"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string response = responseTo(row.headers, row.action);
        EXPECT_THAT(response, StartsWith(row.statusLine + "\r\n"));
        const std::string head = response.substr(0, response.find("\r\n\r\n") + 2);
        for (const auto& line : row.lines) {
            EXPECT_THAT(head, HasSubstr(line));
        }
        for (const auto& text : row.absent) {
            EXPECT_THAT(head, Not(HasSubstr(text)));
        }
    }
}

TEST_F(HTTPSessionFactoryAuthTest, PlayersAskForMetadataWithANumberUnlessOptedOut) {
    struct Row {
        const char* label;
        std::optional<std::string> icyMetadata;
        std::string query;
        std::string userAgent;
        long expected;
    };
    const std::vector<Row> rows = {
        {"asked", "1", "", "VLC/3.0", 1},
        {"other number", "+2", "", "", 2},
        {"zero", "0", "", "", 0},
        {"not asked", std::nullopt, "", "", 0},
        {"not a number", "yes", "", "", 0},
        {"empty", "", "", "", 0},
        {"opted out by query", "1", "no-icy-metadata=0", "", 0},
        {"opted out by query without value", "1", "a=b&no-icy-metadata=", "", 0},
        {"search app", "1", "", "Mozilla/5.0 GSA/12.0", 0},
        {"search app name without blank", "1", "", "MyGSA/1.0", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto factory = makeFactory();
        if (row.icyMetadata) {
            factory->requestHeaders["icy-metadata"] = *row.icyMetadata;
        }
        if (!row.userAgent.empty()) {
            factory->requestHeaders["user-agent"] = row.userAgent;
        }
        factory->request.queryString = row.query;
        factory->parseQueryString();
        EXPECT_EQ(row.expected, factory->getIcyMetadataRequest());
    }
}

} // namespace
