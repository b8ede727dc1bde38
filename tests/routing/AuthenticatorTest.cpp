// Credential decisions of the Authenticator with no connection: against a configuration of the test's
// own, with a login limiter of its own, and against webhooks on a loopback HTTP peer.

#include "routing/Authenticator.h"

#include "HttpHelpers.h"
#include "MountConfig.h"
#include "ServerConfig.h"
#include "routing/LoginLimiter.h"
#include "routing/ServerAuthServices.h"
#include "support/LoopbackPeers.h"
#include "support/QuickPasswordHash.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <chrono>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Headers = std::map<std::string, std::string>;
using Kind = AuthQuestion::Kind;

std::string basic(const std::string& userColonPassword) {
    return "Basic " + base64Encode(userColonPassword);
}

// The server's services over a configuration and a login limiter of the test; a verdict can be forced.
class TestAuthServices : public ServerAuthServices {
  public:
    using ServerAuthServices::ServerAuthServices;

    const ServerConfig& config() override { return settings; }
    LoginLimiter& loginLimiter() override { return limiter; }
    // With a verdict forced, the callback runs inside this call and neither password nor stored
    // value is looked at. Otherwise the inherited check runs, so tests that force nothing exercise
    // the server's own comparison and hashing.
    void verifyPassword(const std::string& password, const std::string& stored, const std::string& clientKey,
                        std::function<void(PasswordVerdict)> done) override {
        if (forcedVerdict) {
            done(*forcedVerdict);
            return;
        }
        ServerAuthServices::verifyPassword(password, stored, clientKey, std::move(done));
    }

    // The overrides above return references to these members, so a test may change settings or
    // inspect the limiter after the Authenticator has been built, and the next decision sees the
    // change.
    ServerConfig settings;
    LoginLimiter limiter;
    std::optional<PasswordVerdict> forcedVerdict;
};

class AuthenticatorTest : public ::testing::Test {
  protected:
    // The context and strand are passed to the services here, so their references must be declared
    // ahead of services, and services ahead of authenticator. Members are initialised in
    // declaration order, whatever the order of this list.
    AuthenticatorTest()
        : services(std::make_shared<TestAuthServices>(io, strand, nullptr, nullptr)),
          authenticator(services) {}

    // Stores a fresh mount on each call and replaces one of the same name whole, so nothing of an
    // earlier setup survives. The callback fills in further fields before the mount enters the
    // configuration.
    void setMount(const std::string& name, const std::string& user, const std::string& password,
                  const std::function<void(MountConfig&)>& more = {}) {
        auto mount = std::make_shared<MountConfig>();
        mount->name = name;
        mount->username = user;
        mount->password = password;
        if (more) {
            more(*mount);
        }
        services->settings.mounts[name] = mount;
    }

    // No credentials means no authorization header at all, which differs from a header that cannot
    // be read. The key is lower case, as the lookups expect. The connection's ends stay unset, so
    // facts built here alone cannot carry a webhook question; connectedFacts adds them.
    static AuthFacts factsWith(std::optional<std::string> credentials,
                               const std::string& address = "10.0.0.1") {
        AuthFacts facts;
        if (credentials) {
            facts.headers["authorization"] = basic(*credentials);
        }
        facts.clientAddress = address;
        return facts;
    }

    // The facts of a request on a connection from 127.0.0.1:40000 to 127.0.0.1:8000.
    static AuthFacts connectedFacts(std::optional<std::string> credentials) {
        AuthFacts facts = factsWith(std::move(credentials), "127.0.0.1");
        // The ends are supplied as a function that builds them when called. Port 8000 comes first
        // as the server's end and 40000 second as the client's; the webhook tests find the former
        // again as port=8000 in the form.
        facts.connectionEnds = [] {
            const auto loopback = boost::asio::ip::make_address("127.0.0.1");
            return ConnectionEnds{boost::asio::ip::tcp::endpoint(loopback, 8000),
                                  boost::asio::ip::tcp::endpoint(loopback, 40000)};
        };
        return facts;
    }

    // Decides and runs the loop (a hash is derived off it, a webhook answers on it) until the decision.
    std::optional<AuthDecision> decide(AuthFacts facts, const AuthQuestion& question) {
        std::optional<AuthDecision> decision;
        int calls = 0;
        // The callback may run before this call returns, in which case the loop below is skipped.
        // It writes to locals by reference, so the result is picked up from decision and not from
        // a return value.
        authenticator.decide(std::move(facts), question, [&](AuthDecision d) {
            ++calls;
            decision = std::move(d);
        });
        // When the work guard of an earlier call was destroyed, the context may have run out of
        // work and stopped. A stopped context returns from run_for at once, so it has to be
        // restarted before it is used again.
        io.restart();
        // While a hash is derived on another thread the loop may have nothing queued. Without the
        // guard run_for would return immediately, and all the rounds could be used up before the
        // result is posted back.
        const auto guard = boost::asio::make_work_guard(io);
        // Waits up to 200 rounds of 50 ms, about 10 seconds. A round is not cut short by the
        // decision, so an asynchronous answer costs at least one whole round, and a second
        // callback arriving within it is still counted.
        for (int round = 0; round < 200 && !decision; ++round) {
            io.run_for(std::chrono::milliseconds(50));
        }
        io.restart();
        // Zero calls are let through here because a timeout already shows as an empty result,
        // which the callers check. What this catches is a decision delivered twice.
        EXPECT_LE(calls, 1);
        return decision;
    }

    // "admitted", or the refusal's status line.
    std::string verdict(AuthFacts facts, const AuthQuestion& question) {
        // Joins status and reason as in a status line, for example 401 and Unauthorized become
        // "401 Unauthorized". A timeout gives its own text, so that it cannot pass for a refusal.
        const auto decision = decide(std::move(facts), question);
        if (!decision) {
            return "no decision";
        }
        return decision->admitted ? "admitted" : std::to_string(decision->status) + " " + decision->reason;
    }

    // A thread's Redis statistics reader, made by the first listener webhook, keeps the context and strand
    // it was given until the thread ends: both outlive every test of the process.
    static boost::asio::io_context& sharedContext() {
        static boost::asio::io_context context;
        return context;
    }
    static boost::asio::io_context::strand& sharedStrand() {
        // Initialising the strand calls sharedContext first, so the context is complete before the
        // strand exists. Statics are destroyed in reverse order, which lets the strand go before
        // the context it refers to.
        static boost::asio::io_context::strand shared(sharedContext());
        return shared;
    }

    boost::asio::io_context& io = sharedContext();
    boost::asio::io_context::strand& strand = sharedStrand();
    std::shared_ptr<TestAuthServices> services;
    Authenticator authenticator;
};

TEST(BasicCredentialsTest, ComeFromExactlyOneBasicScheme) {
    using State = BasicCredentials::State;
    struct Row {
        const char* label;
        std::optional<std::string> header;
        State state;
        std::string user;
        std::string password;
    };
    // The pair is split at the first colon, so "dj:a:b" gives user dj and password a:b. "YWI6Yw"
    // is "ab:c" without its two padding characters and must decode like the padded form. Malformed
    // rows expect empty strings, so that no half-read name or password gets out.
    const std::vector<Row> rows = {
        {"plain pair", basic("source:hackme"), State::Read, "source", "hackme"},
        {"second colon belongs to the password", basic("dj:a:b"), State::Read, "dj", "a:b"},
        {"empty password", basic("dj:"), State::Read, "dj", ""},
        {"empty user name", basic(":pw"), State::Read, "", "pw"},
        {"padding and trailing blanks", "Basic " + base64Encode("ab:c") + " \t ", State::Read, "ab", "c"},
        {"without padding", "Basic YWI6Yw", State::Read, "ab", "c"},
        {"text before the scheme is ignored", "Digest x, Basic " + base64Encode("u:p"), State::Read, "u",
         "p"},
        {"scheme in lower case", "basic " + base64Encode("u:p"), State::Read, "u", "p"},
        {"scheme in mixed case", "bAsIC " + base64Encode("u:p"), State::Read, "u", "p"},
        {"scheme twice in differing case", "Basic " + base64Encode("u:p") + " BASIC " + base64Encode("v:q"),
         State::Malformed, "", ""},
        {"scheme twice", "Basic " + base64Encode("u:p") + " Basic " + base64Encode("v:q"), State::Malformed,
         "", ""},
        {"no colon", basic("userpassword"), State::Malformed, "", ""},
        {"nothing encoded", "Basic ", State::Malformed, "", ""},
        {"another scheme", "Bearer abc", State::Malformed, "", ""},
        {"no header", std::nullopt, State::Absent, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Headers headers;
        // Leaving the map empty is what separates Absent from Malformed: a header of another
        // scheme is present but yields no credentials.
        if (row.header) {
            headers["authorization"] = *row.header;
        }
        const BasicCredentials credentials = readBasicCredentials(headers);
        EXPECT_EQ(row.state, credentials.state);
        EXPECT_EQ(row.user, credentials.user);
        EXPECT_EQ(row.password, credentials.password);
    }
}

// Runs one table through every kind of question, with the configuration rebuilt for each row. The
// decisions come from configured passwords only, since no row's mount names a webhook.
TEST_F(AuthenticatorTest, ConfigurationDecidesEachKind) {
    // Hashes of a small count: the check derives each as it would a full one.
    const std::string hashed = tavl::test::quickPasswordHash("s3cret");
    const std::string hashedAdmin = tavl::test::quickPasswordHash("root-pw");
    // The form only shapes a refusal and not whether there is one, so most source rows use the
    // default. The rows on an unknown mount ask for Unauthorized instead.
    const auto source = [](RefusalForm form = RefusalForm::WebhookStatus) {
        return AuthQuestion::source("/t", form);
    };
    const auto metadata = [](const std::string& mode) {
        return AuthQuestion::metadataSender("/t", mode, {}, RefusalForm::Unauthorized);
    };
    struct Row {
        const char* label;
        std::string adminPassword;
        std::string mountUser;
        std::string mountPassword;
        AuthQuestion question;
        std::optional<std::string> credentials;
        std::string verdict;
    };
    // Two rows on /nowhere fix the order of the checks: without credentials the answer is 401, and
    // only a request that brings some learns with 404 that the mount does not exist. The rows with
    // a hash show that a stored hash matches the password it was made from, but not its own text.
    const std::vector<Row> rows = {
        // Sources: the administrator on any mount, else the mount's own pair.
        {"source: mount credentials", "", "source", "pw", source(), "source:pw", "admitted"},
        {"source: wrong password", "", "source", "pw", source(), "source:pW", "401 Unauthorized"},
        {"source: wrong user", "", "source", "pw", source(), "dj:pw", "401 Unauthorized"},
        {"source: no credentials", "", "source", "pw", source(), std::nullopt, "401 Unauthorized"},
        {"source: empty stored password admits nobody", "", "source", "", source(),
         "source:", "401 Unauthorized"},
        {"source: administrator", "adm", "source", "pw", source(), "admin:adm", "admitted"},
        {"source: administrator with a wrong password", "adm", "source", "pw", source(), "admin:pw",
         "401 Unauthorized"},
        {"source: without administrator password admin is a plain user", "", "admin", "pw", source(),
         "admin:pw", "admitted"},
        {"source: without administrator password admin is not special", "", "source", "pw", source(),
         "admin:", "401 Unauthorized"},
        {"source: hashed mount password", "", "source", hashed, source(), "source:s3cret", "admitted"},
        {"source: hash text is not the password", "", "source", hashed, source(), "source:" + hashed,
         "401 Unauthorized"},
        {"source: hashed administrator password", hashedAdmin, "source", "pw", source(), "admin:root-pw",
         "admitted"},
        {"source: mount not configured", "", "source", "pw",
         AuthQuestion::source("/nowhere", RefusalForm::Unauthorized), "source:pw", "404 Not Found"},
        {"source: missing credentials come before the mount", "", "source", "pw",
         AuthQuestion::source("/nowhere", RefusalForm::Unauthorized), std::nullopt, "401 Unauthorized"},
        // Administrators: the fixed name and a set password.
        {"admin: right password", "adm", "", "", AuthQuestion::admin(), "admin:adm", "admitted"},
        {"admin: other user", "adm", "", "", AuthQuestion::admin(), "root:adm", "401 Unauthorized"},
        {"admin: no password configured", "", "", "", AuthQuestion::admin(), "admin:", "401 Unauthorized"},
        {"admin: no credentials", "adm", "", "", AuthQuestion::admin(), std::nullopt, "401 Unauthorized"},
        {"admin: hashed password", tavl::test::quickPasswordHash("adm"), "", "", AuthQuestion::admin(), "admin:adm",
         "admitted"},
        // Health: any user name with the stored password.
        {"health: any user", "", "", "", AuthQuestion::health("pulse"), "anyone:pulse", "admitted"},
        {"health: wrong password", "", "", "", AuthQuestion::health("pulse"), "anyone:beat",
         "401 Unauthorized"},
        {"health: no credentials", "", "", "", AuthQuestion::health("pulse"), std::nullopt,
         "401 Unauthorized"},
        // Metadata senders: the mount's pair and an update mode; the administrator is not enough.
        {"metadata: updinfo", "adm", "source", "pw", metadata("updinfo"), "source:pw", "admitted"},
        {"metadata: updinfo_auth", "adm", "source", "pw", metadata("updinfo_auth"), "source:pw", "admitted"},
        {"metadata: administrator", "adm", "source", "pw", metadata("updinfo"), "admin:adm",
         "401 Unauthorized"},
        {"metadata: other mode", "adm", "source", "pw", metadata("update"), "source:pw", "401 Unauthorized"},
        {"metadata: wrong password", "adm", "source", "pw", metadata("updinfo"), "source:x",
         "401 Unauthorized"},
        // Listeners: open unless the mount names a webhook.
        {"listener: open mount", "", "", "", AuthQuestion::listener("/t", "http"), std::nullopt, "admitted"},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Both the administrator password and the mount are set again for each row, including to
        // empty, so a row cannot be admitted by what an earlier one left. Only the limiter carries
        // over.
        services->settings.adminPassword = row.adminPassword;
        setMount("/t", row.mountUser, row.mountPassword);
        // An address per row, so that the table's failures lock nobody out.
        const std::string address = "10.0.1." + std::to_string(++index);
        EXPECT_EQ(row.verdict, verdict(factsWith(row.credentials, address), row.question));
    }
}

// The same kind of failure is answered differently by question: an administrator gets a page with
// a challenge, a health check a plain reply with its own realm. The user name is kept in the
// decision even when the password is wrong.
TEST_F(AuthenticatorTest, RefusalsTakeTheFormTheCallerAsks) {
    services->settings.adminPassword = "adm";
    setMount("/t", "source", "pw");
    const auto admin = decide(factsWith("admin:wrong"), AuthQuestion::admin());
    ASSERT_TRUE(admin);
    EXPECT_EQ(AuthDecision::Reply::Page, admin->reply);
    EXPECT_THAT(admin->headers, ElementsAre("WWW-Authenticate: Basic realm=\"Icecast2 Server\""));
    EXPECT_EQ("admin", admin->user);

    const auto health = decide(factsWith("x:wrong"), AuthQuestion::health("pulse"));
    ASSERT_TRUE(health);
    EXPECT_EQ(AuthDecision::Reply::Plain, health->reply);
    EXPECT_THAT(health->headers, ElementsAre("WWW-Authenticate: Basic realm=\"TAVL Health\" domain=/health"));

    // Credentials that cannot be read leave no user name behind.
    AuthFacts malformed = factsWith(std::nullopt);
    // The header is written directly because factsWith can only build the Basic scheme.
    malformed.headers["authorization"] = "Bearer abc";
    const auto source = decide(malformed, AuthQuestion::source("/t", RefusalForm::AdminChallenge));
    ASSERT_TRUE(source);
    EXPECT_FALSE(source->admitted);
    EXPECT_FALSE(source->user);
    EXPECT_EQ(401, source->status);

    // An authentication this server cannot check closes the mount.
    setMount("/t", "", "", [](MountConfig& mount) { mount.unhonouredAuthType = "htpasswd"; });
    EXPECT_EQ("401 Unauthorized", verdict(factsWith(std::nullopt), AuthQuestion::listener("/t", "http")));
}

TEST_F(AuthenticatorTest, TooManyFailedLoginsLockTheAddressOut) {
    services->settings.adminPassword = "adm";
    setMount("/t", "source", "pw");
    // Requests without credentials count no failure.
    for (int i = 0; i < loginFailureLimit + 2; ++i) {
        ASSERT_EQ("401 Unauthorized", verdict(factsWith(std::nullopt), AuthQuestion::admin()));
    }
    // The failure that reaches the limit is itself still answered 401. The lock shows from the
    // next request on.
    for (int i = 0; i < loginFailureLimit; ++i) {
        ASSERT_EQ("401 Unauthorized", verdict(factsWith("admin:wrong"), AuthQuestion::admin()));
    }
    // The password is right this time, so the 429 shows that the lock is looked at before the
    // password and that a correct login does not lift it.
    const auto locked = decide(factsWith("admin:adm"), AuthQuestion::admin());
    ASSERT_TRUE(locked);
    EXPECT_EQ(429, locked->status);
    EXPECT_EQ("Too many failed logins from this address", locked->body);
    EXPECT_EQ(AuthDecision::Reply::Plain, locked->reply);
    ASSERT_EQ(1u, locked->headers.size());
    // Only the start of the line is compared, because the seconds left depend on when the test
    // runs.
    EXPECT_THAT(locked->headers[0], ::testing::StartsWith("Retry-After: "));

    // Every login kind of the address is locked out, a listener is not; other addresses are not.
    EXPECT_EQ("429 Too Many Requests",
              verdict(factsWith("source:pw"), AuthQuestion::source("/t", RefusalForm::WebhookStatus)));
    // The credentials in these requests are all correct for their questions, so nothing but the
    // lock can refuse them.
    EXPECT_EQ("429 Too Many Requests", verdict(factsWith("x:pulse"), AuthQuestion::health("pulse")));
    EXPECT_EQ("429 Too Many Requests",
              verdict(factsWith("source:pw"),
                      AuthQuestion::metadataSender("/t", "updinfo", {}, RefusalForm::Unauthorized)));
    EXPECT_EQ("admitted", verdict(factsWith(std::nullopt), AuthQuestion::listener("/t", "http")));
    EXPECT_EQ("admitted", verdict(factsWith("admin:adm", "10.0.0.2"), AuthQuestion::admin()));
}

TEST_F(AuthenticatorTest, AFullDerivationQueueAnswersBusy) {
    services->settings.adminPassword = "adm";
    // Forcing the verdict gives the busy case without having to fill the queue with real
    // derivations. The credentials are the right ones, so the 503 can only come from the verdict.
    services->forcedVerdict = PasswordVerdict::Busy;
    const auto busy = decide(factsWith("admin:adm"), AuthQuestion::admin());
    ASSERT_TRUE(busy);
    EXPECT_FALSE(busy->admitted);
    EXPECT_EQ(503, busy->status);
    EXPECT_EQ("Service Unavailable", busy->reason);
    EXPECT_THAT(busy->headers, ElementsAre("Retry-After: 1"));
    // A busy check is no failed login.
    EXPECT_EQ(0, services->limiter.lockedFor("10.0.0.1", LoginLimiter::Clock::now()));
}

// An empty expected line stands for the default "icecast-auth-user: 1". Name and value must both
// match on a line of their own, with the case of the name ignored; a configured line takes the
// default's place and is not an addition to it.
TEST(WebhookAnswerTest, AdmitsOnlyThroughAHeaderLineOfItsHead) {
    struct Row {
        const char* label;
        std::string expected;
        std::string head;
        bool admitted;
    };
    const std::vector<Row> rows = {
        {"default line", "", "HTTP/1.1 200 OK\r\nicecast-auth-user: 1", true},
        {"name in mixed case", "", "HTTP/1.1 200 OK\r\nIcecast-Auth-User: 1\r\nContent-Length: 0", true},
        {"value 0", "", "HTTP/1.1 200 OK\r\nIcecast-Auth-User: 0", false},
        {"status is not looked at", "", "HTTP/1.1 500 Internal Server Error\r\nicecast-auth-user: 1", true},
        {"no line", "", "HTTP/1.1 200 OK\r\nContent-Length: 20", false},
        {"inside another header's value", "", "HTTP/1.1 200 OK\r\nX-Note: icecast-auth-user: 1", false},
        {"configured line", "X-Listener-OK: yes", "HTTP/1.1 200 OK\r\nx-listener-ok: yes", true},
        {"configured line replaces the default", "X-Listener-OK: yes",
         "HTTP/1.1 200 OK\r\nicecast-auth-user: 1", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.admitted, readWebhookAnswer(row.expected, row.head).admitted);
    }
}

// Names come back in lower case and values without surrounding blanks, so "Icecast-Auth-Timelimit:
// 30 " is found as icecast-auth-timelimit with "30". A header outside the known set, here X-Other,
// is dropped.
TEST(WebhookAnswerTest, KeepsTheControlHeadersWithoutControlBytes) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nIcecast-Auth-Timelimit:  30 \r\nicecast-auth-redirect: http://x.test/a?b=1\r\n"
        "ICECAST-RESP-STATUS: 403\r\nicecast-resp-reason: Banned here\r\n"
        "icecast-www-authenticate: Basic realm=\"m\"\r\nPreroll: /ads/a.mp3\r\n"
        "postroll: /ads/b.mp3\r\nX-Other: 1";
    const Headers expected = {
        {"icecast-auth-timelimit", "30"},
        {"icecast-auth-redirect", "http://x.test/a?b=1"},
        {"icecast-resp-status", "403"},
        {"icecast-resp-reason", "Banned here"},
        {"icecast-www-authenticate", "Basic realm=\"m\""},
        {"preroll", "/ads/a.mp3"},
        {"postroll", "/ads/b.mp3"},
    };
    EXPECT_EQ(expected, readWebhookAnswer("", head).controlHeaders);

    // The kept values go into the refusal's status line, Location and challenge: a control byte there
    // would break or extend the head, and a Latin-1 reason would not be UTF-8.
    const std::string dirty = std::string("HTTP/1.1 200 OK\r\nicecast-auth-redirect: http://x.test/\x1b[2J") +
                              '\0' +
                              "a\r\nicecast-resp-reason: Ban\x01ned \xE9t\xE9\r\n"
                              "icecast-www-authenticate: Basic\x7F realm=\"m\"";
    // Each control byte turns into one space and the text around it stays: the escape byte before
    // "[2J" and the zero byte before "a" both do. Spaces are not merged, hence two after Basic.
    // The Latin-1 byte E9 becomes the UTF-8 pair C3 A9.
    const Headers cleaned = {
        {"icecast-auth-redirect", "http://x.test/ [2J a"},
        {"icecast-resp-reason", "Ban ned \xC3\xA9t\xC3\xA9"},
        {"icecast-www-authenticate", "Basic  realm=\"m\""},
    };
    EXPECT_EQ(cleaned, readWebhookAnswer("", dirty).controlHeaders);
}

// ---- Webhooks on a loopback peer

std::string webhookAnswer(const std::vector<std::string>& lines) {
    // The status is 200 whatever the lines say, so a test's answer admits or refuses through its
    // header lines alone. With no lines it refuses. The zero length and the close tell the client
    // that nothing follows the head.
    std::string answer = "HTTP/1.1 200 OK\r\n";
    for (const auto& line : lines) {
        answer += line + "\r\n";
    }
    return answer + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

TEST_F(AuthenticatorTest, ASourceWebhookDecidesInsteadOfThePasswords) {
    // The answer is picked by the user field of the posted form. A name that matches neither case,
    // such as admin, gets an answer without the admitting line.
    tavl::test::RecordingServer hook([](const std::string& request, int) {
        if (request.find("user=banned") != std::string::npos) {
            return webhookAnswer({"icecast-resp-status: 403", "icecast-resp-reason: Banned here"});
        }
        if (request.find("user=dj") != std::string::npos) {
            return webhookAnswer({"icecast-auth-user: 1", "icecast-auth-timelimit: 30"});
        }
        return webhookAnswer({});
    });
    // Both the administrator and the mount have working passwords, so that the later refusal of
    // admin:adm shows the webhook has taken their place.
    services->settings.adminPassword = "adm";
    setMount("/t", "source", "pw", [&](MountConfig& mount) {
        mount.streamAuthUrl = hook.base() + "/auth";
        // A forwarded header reaches the webhook twice under the prefixed name, as the form field
        // hdr-x-station and as a request header. The ice-bitrate header is not listed and still
        // arrives as a field, without the prefix.
        mount.forwardedHeaders = {"x-station"};
        mount.headerPrefix = "hdr-";
    });

    AuthFacts facts = connectedFacts("dj:any");
    // The blank in front is there to be trimmed: the form is expected to start the value with
    // SOURCE, and the inner blanks appear as plus signs.
    facts.requestLine = " SOURCE /t HTTP/1.0 ";
    facts.headers["ice-bitrate"] = "128";
    facts.headers["x-station"] = "north";
    const auto admitted = decide(facts, AuthQuestion::source("/t", RefusalForm::WebhookStatus));
    ASSERT_TRUE(admitted);
    EXPECT_TRUE(admitted->admitted);
    EXPECT_EQ("dj", admitted->user);
    // The line that admits is not among the headers handed on; just the control headers are.
    EXPECT_EQ((Headers{{"icecast-auth-timelimit", "30"}}), admitted->answerHeaders);
    ASSERT_EQ(1u, hook.requests().size());
    const std::string sent = hook.requests()[0];
    for (const char* field : {"action=stream_auth", "mount=%2Ft", "user=dj", "pass=any", "ip=127.0.0.1",
                              "server=127.0.0.1", "port=8000", "admin=0", "ice-bitrate=128",
                              "hdr-x-station=north", "http_status=SOURCE+%2Ft+HTTP%2F1.0"}) {
        EXPECT_THAT(sent, HasSubstr(field));
    }
    // The line breaks on both sides pin this to a header line of the request, as the form field of
    // the same name would not match.
    EXPECT_THAT(sent, HasSubstr("\r\nhdr-x-station: north\r\n"));

    // With the WebhookStatus form, the status and reason the webhook names go into the refusal.
    // The same user asked about with AdminChallenge further down gets a 401.
    const auto banned =
        decide(connectedFacts("banned:x"), AuthQuestion::source("/t", RefusalForm::WebhookStatus));
    ASSERT_TRUE(banned);
    EXPECT_FALSE(banned->admitted);
    EXPECT_EQ(403, banned->status);
    EXPECT_EQ("Banned here", banned->reason);
    EXPECT_EQ(AuthDecision::Reply::Plain, banned->reply);
    EXPECT_THAT(banned->headers, ElementsAre("ice-caps: kick"));

    // The configured passwords do not decide for the webhook; a caller's own form drops its status.
    EXPECT_EQ("401 Unauthorized",
              verdict(connectedFacts("admin:adm"), AuthQuestion::source("/t", RefusalForm::WebhookStatus)));
    EXPECT_EQ("401 Unauthorized",
              verdict(connectedFacts("banned:x"), AuthQuestion::source("/t", RefusalForm::AdminChallenge)));
    // Without the connection's ends the webhook is not asked.
    EXPECT_EQ("401 Unauthorized",
              verdict(factsWith("dj:any"), AuthQuestion::source("/t", RefusalForm::WebhookStatus)));
    // Four questions reached the webhook: dj, banned, admin and banned again. The last one,
    // without connection ends, was refused without adding a request.
    EXPECT_EQ(4u, hook.requests().size());
}

TEST_F(AuthenticatorTest, AListenerWebhookAdmitsRedirectsOrChallenges) {
    tavl::test::RecordingServer hook([](const std::string& request, int) {
        if (request.find("user=member") != std::string::npos) {
            return webhookAnswer(
                {"icecast-auth-user: 1", "icecast-auth-timelimit: 3", "preroll: /ads/a.mp3"});
        }
        // This answer carries both a redirect and a challenge, so that the 302 expected below
        // shows the redirect taking precedence.
        if (request.find("user=moved") != std::string::npos) {
            return webhookAnswer({"icecast-auth-redirect: http://127.0.0.1:9/elsewhere",
                                  "icecast-www-authenticate: Basic realm=\"members\""});
        }
        return webhookAnswer({"icecast-www-authenticate: Basic realm=\"members\""});
    });
    // The mount has no user or password, and without this address it would be open to any
    // listener.
    setMount("/t", "", "", [&](MountConfig& mount) { mount.listenerAddUrl = hook.base() + "/listener"; });

    AuthFacts member = connectedFacts("member:pw");
    // The query string is sent as part of the mount, so /t and a=1 become %2Ft%3Fa%3D1 in the
    // form. The listener id arrives as client and the user agent as agent.
    member.queryString = "a=1";
    member.listenerId = 77;
    member.headers["user-agent"] = "VLC/3.0";
    const auto admitted = decide(member, AuthQuestion::listener("/t", "http"));
    ASSERT_TRUE(admitted);
    EXPECT_TRUE(admitted->admitted);
    EXPECT_EQ((Headers{{"icecast-auth-timelimit", "3"}, {"preroll", "/ads/a.mp3"}}), admitted->answerHeaders);
    const std::string sent = hook.requests().at(0);
    for (const char* field :
         {"action=listener_add", "mount=%2Ft%3Fa%3D1", "user=member", "pass=pw", "protocol=http", "client=77",
          "agent=VLC%2F3.0", "listener-count=0", "ip=127.0.0.1", "port=8000"}) {
        EXPECT_THAT(sent, HasSubstr(field));
    }

    const auto moved = decide(connectedFacts("moved:pw"), AuthQuestion::listener("/t", "http"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(302, moved->status);
    EXPECT_THAT(moved->headers, ElementsAre("Location: http://127.0.0.1:9/elsewhere"));

    // A listener without credentials is still put to the webhook and not refused beforehand; its
    // challenge then reaches the listener as a WWW-Authenticate header.
    const auto challenged = decide(connectedFacts(std::nullopt), AuthQuestion::listener("/t", "http"));
    ASSERT_TRUE(challenged);
    EXPECT_EQ(401, challenged->status);
    EXPECT_EQ(AuthDecision::Reply::Page, challenged->reply);
    EXPECT_THAT(challenged->headers, ElementsAre("WWW-Authenticate: Basic realm=\"members\""));
    // Without credentials the form carries empty ones.
    EXPECT_THAT(hook.requests().at(2), HasSubstr("pass=&"));

    // An HLS player gets the redirect, but no challenge.
    const auto hls = decide(connectedFacts(std::nullopt), AuthQuestion::listener("/t", "hls"));
    ASSERT_TRUE(hls);
    EXPECT_EQ(401, hls->status);
    EXPECT_TRUE(hls->headers.empty());
    // Requests are recorded in order, so index 3 is the HLS question after member, moved and the
    // one without credentials. The protocol given to the question is passed on unchanged.
    EXPECT_THAT(hook.requests().at(3), HasSubstr("protocol=hls"));
}

TEST_F(AuthenticatorTest, AWebhookThatCannotBeReachedRefuses) {
    // The helper opens a listening socket and reports its port here. Closing the socket at once
    // leaves a port number on which nobody answers, so the connection fails quickly and needs no
    // outside host.
    int port = 0;
    ::close(tavl::test::loopback::listenOnLoopback(port));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/auth";
    setMount("/t", "source", "pw", [&](MountConfig& mount) {
        mount.streamAuthUrl = url;
        mount.listenerAddUrl = url;
    });
    // These are the mount's own valid credentials, so a 401 shows there is no fall back to the
    // configured password when the webhook fails. The listener case likewise shows that the mount
    // does not become open.
    EXPECT_EQ("401 Unauthorized",
              verdict(connectedFacts("source:pw"), AuthQuestion::source("/t", RefusalForm::WebhookStatus)));
    EXPECT_EQ("401 Unauthorized", verdict(connectedFacts("a:b"), AuthQuestion::listener("/t", "http")));
}

} // namespace
