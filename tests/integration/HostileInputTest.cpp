// Hostile input against the real binary over loopback: JSON nested beyond the bound from each place JSON
// comes from outside (the manage API, the mid-roll webhook's answer, a metadata update's "json" field),
// one address opening more metadata subscriptions than its share, and metadata updates beyond their
// bounds. ffmpeg is the encoder, raw sockets and curl the clients, a loopback peer the webhook.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/HTTPAnswer.h"
#include "support/LoopbackPeers.h"
#include "support/ServerFixture.h"

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string tooDeep = "JSON nested deeper than 32 levels";

// {"ads": [[...{}...]]} nesting depth levels deep in all.
std::string nestedAds(std::size_t depth) {
    return R"({"ads": )" + std::string(depth - 2, '[') + "{}" + std::string(depth - 2, ']') + "}";
}

// {"a": [[..."x"...]]} nesting depth levels deep, percent-encoded for a query.
std::string nestedMetadataQuery(std::size_t depth) {
    std::string out = "%7B%22a%22:";
    for (std::size_t i = 1; i < depth; ++i) {
        out += "%5B";
    }
    out += "%22x%22";
    for (std::size_t i = 1; i < depth; ++i) {
        out += "%5D";
    }
    return out + "%7D";
}

class HostileInputTest : public ServerFixture {
protected:
    void SetUp() override {
        for (const char* tool : {"ffmpeg", "curl"}) {
            if (!haveTool(tool)) {
                GTEST_SKIP() << tool << " is needed";
            }
        }
    }

    void TearDown() override {
        peers.clear();
        if (server) {
            EXPECT_EQ(0, server->stop());
        }
    }

    // The server with the one mount /live (more inside its element) and the timers given.
    void startLive(const std::string& mountExtra = {}, const std::string& timings = {}) {
        startServer(mountXml("/live", mountExtra), ServerOptions{{}, timings});
    }

    // ffmpeg pushing a tone to /live in real time; true once the mount has its source.
    bool startEncoder() {
        spawn("encoder", "ffmpeg",
              {"-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=44100", "-t", "60", "-c:a", "libmp3lame", "-b:a", "128k",
               "-content_type", "audio/mpeg", "-f", "mp3",
               "icecast://source:hackme@127.0.0.1:" + std::to_string(port) + "/live"});
        return waitUntil([&] { return sourceIsLive(); }, 15s, 100ms);
    }

    bool sourceIsLive() const { return statusLineOf(get("/live/metadata-history", {}, 2s)) == "HTTP/1.1 200 OK"; }

    // The server runs and its encoder still feeds /live.
    bool aliveWithItsSource() { return server->process().running() && sourceIsLive(); }

    std::string post(const std::string& path, const std::string& headers, const std::string& body) {
        return rawExchange(port, "POST " + path + " HTTP/1.0\r\n" + basicAuthorization("source:hackme") + headers +
                                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                           10s);
    }

    std::string errorLog() const { return readFile(tree.log() / "error.log"); }
};

// Regression: an ads document whose "ads" member was 100000 nested arrays was copied recursively and
// overflowed the stack, killing the server with every listener and encoder of every mount.
TEST_F(HostileInputTest, DeepJSONIsRefusedWhereverItComesFromAndTheServerStaysUp) {
    std::mutex answerMutex;
    std::string webhookAnswer;
    RecordingServer webhook([&](const std::string&, int) {
        std::lock_guard lock(answerMutex);
        return webhookAnswer;
    });
    startLive("<midroll-webhook>" + webhook.base() + "/midroll</midroll-webhook>");
    ASSERT_TRUE(startEncoder()) << server->output();

    struct Row {
        const char* label;
        std::size_t depth;
        bool refusedAsTooDeep;
    };
    const Row rows[] = {
        {"at the bound", 32, false},
        {"one over the bound", 33, true},
        {"100000 deep", 100000, true},
    };
    // Every refused document, from either way in, is one log line with its reason.
    const std::string refusal = "Midroll response parse error. ";
    std::size_t refusals = 0;
    std::size_t tooDeepRefusals = 0;
    const auto logged = [&] {
        return waitUntil([&] { return countOf(errorLog(), refusal) == refusals; }, 10s, 50ms) &&
               countOf(errorLog(), refusal + tooDeep) == tooDeepRefusals;
    };
    int song = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string document = nestedAds(row.depth);
        // The manage API: a refusal naming the bound, else the plain 400 of a document without adverts.
        const std::string managed = post("/live/manage", "Content-Type: application/x-www-form-urlencoded\r\n",
                                         "action=midroll&json=" + document);
        EXPECT_EQ("HTTP/1.1 400 Bad Request", statusLineOf(managed)) << managed.substr(0, 300);
        EXPECT_EQ(row.refusedAsTooDeep, bodyOf(managed) == tooDeep);
        ++refusals;
        tooDeepRefusals += row.refusedAsTooDeep ? 1 : 0;
        EXPECT_TRUE(logged()) << errorLog();
        ASSERT_TRUE(aliveWithItsSource()) << server->output();

        // The mid-roll webhook's answer to a marker in the title: a failed answer, so no break starts.
        {
            std::lock_guard lock(answerMutex);
            webhookAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(document.size()) + "\r\n\r\n" + document;
        }
        const std::string marked = get("/admin/metadata?mount=/live&mode=updinfo&song=Song" + std::to_string(++song) +
                                           "%20TAVD1500",
                                       basicAuthorization("source:hackme"));
        EXPECT_EQ("HTTP/1.1 200 OK", statusLineOf(marked));
        ++refusals;
        tooDeepRefusals += row.refusedAsTooDeep ? 1 : 0;
        EXPECT_TRUE(logged()) << errorLog();
        ASSERT_TRUE(aliveWithItsSource()) << server->output();
    }
    EXPECT_EQ(3u, webhook.requests().size());

    // A metadata update's "json" field; the request line bounds how deep a query can go.
    const Row metadataRows[] = {
        {"at the bound", 32, false},
        {"one over the bound", 33, true},
        {"far over the bound", 600, true},
    };
    for (const auto& row : metadataRows) {
        SCOPED_TRACE(row.label);
        const std::string answer =
            get("/admin/metadata?mount=/live&mode=updinfo&song=x&json=" + nestedMetadataQuery(row.depth),
                basicAuthorization("source:hackme"));
        EXPECT_EQ(row.refusedAsTooDeep ? "HTTP/1.1 400 Bad Request" : "HTTP/1.1 200 OK", statusLineOf(answer))
            << answer;
        EXPECT_EQ(row.refusedAsTooDeep, bodyOf(answer) == tooDeep);
        ASSERT_TRUE(aliveWithItsSource()) << server->output();
    }
}

// Regression: one address could hold any number of idle subscriptions, until the descriptor ceiling was
// full and every new listener was refused.
TEST_F(HostileInputTest, OneAddressHoldsAtMostSixtyFourMetadataSubscriptions) {
    // A subscriber notices that its client has gone at its next write: the keep-alive comment is made
    // frequent so that a closed subscription ends soon.
    startLive({}, "sse_keepalive_ms=300");
    ASSERT_TRUE(startEncoder()) << server->output();
    const std::string subscribe =
        "GET /live/metadata HTTP/1.1\r\nHost: a\r\nAccept: text/event-stream\r\nConnection: close\r\n\r\n";
    std::vector<int> held;
    const auto closeHeld = [&] {
        for (const int fd : held) {
            ::close(fd);
        }
        held.clear();
    };
    // Each subscription is held open once its answer's status line has arrived.
    const auto admitted = [&](int fd) {
        std::string head;
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (head.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd peer{fd, POLLIN, 0};
            if (::poll(&peer, 1, 50) <= 0) {
                continue;
            }
            char chunk[512];
            const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                break;
            }
            head.append(chunk, static_cast<std::size_t>(n));
        }
        return statusLineOf(head) == "HTTP/1.1 200 OK";
    };
    for (std::size_t i = 0; i < 64; ++i) {
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
        ASSERT_EQ(static_cast<ssize_t>(subscribe.size()), ::send(fd, subscribe.data(), subscribe.size(), MSG_NOSIGNAL));
        if (!admitted(fd)) {
            closeHeld();
            FAIL() << "subscription " << i << " was not admitted";
        }
    }
    const std::string refused = rawExchange(port, subscribe, 5s);
    EXPECT_EQ("HTTP/1.1 429 Too Many Requests", statusLineOf(refused)) << refused;
    EXPECT_THAT(refused, HasSubstr("\r\nRetry-After: 45\r\n"));

    // Another address is admitted (curl ends at its time limit, the stream being endless).
    ChildProcess& other = spawn("other-address", "curl",
                                {"-s", "-N", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2", "--interface",
                                 "127.0.0.2", "-H", "Accept: text/event-stream", url("/live/metadata")});
    other.wait(10s);
    EXPECT_EQ("200", other.stdoutText());

    // A subscription that ends gives its share back.
    ::close(held.back());
    held.pop_back();
    EXPECT_TRUE(waitUntil([&] { return statusLineOf(rawExchange(port, subscribe, 1s)) == "HTTP/1.1 200 OK"; }, 5s,
                          50ms));
    closeHeld();
    EXPECT_TRUE(server->process().running());
}

// Regression: updates of any size (ten of 10 MB) were stored whole in the history, which every anonymous
// reader was then sent.
TEST_F(HostileInputTest, MetadataUpdatesBeyondTheirBoundsAreRefusedWhole) {
    startLive();
    ASSERT_TRUE(startEncoder()) << server->output();
    // curl reads "<file" and "@file" from these.
    const std::string longField = (tree.root() / "field-4097").string();
    const std::string bigField = (tree.root() / "field-4000").string();
    const std::string cover = (tree.root() / "cover.png").string();
    writeFile(longField, std::string(4097, 'v'));
    writeFile(bigField, std::string(4000, 'w'));
    writeFile(cover, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0'));
    const auto fields = [](const std::string& prefix, int count, const std::string& value) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) {
            out.insert(out.end(), {"-F", prefix + std::to_string(i) + "=" + value});
        }
        return out;
    };
    const auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Row {
        const char* label;
        std::vector<std::string> form;
        bool stored;
    };
    const Row rows[] = {
        {"64 fields", plus({"-F", "song=Kept 64"}, fields("f", 63, "x")), true},
        {"65 fields", plus({"-F", "song=Refused 65"}, fields("f", 64, "x")), false},
        {"a field over 4 KiB", {"-F", "song=Refused long", "-F", "title=<" + longField}, false},
        {"over 64 KiB in all", plus({"-F", "song=Refused total"}, fields("f", 17, "<" + bigField)), false},
        {"too many fields beside an image",
         plus({"-F", "song=Refused image", "-F", "art=@" + cover + ";type=image/png"}, fields("f", 64, "x")), false},
    };
    int call = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<std::string> args = {"-sS", "-i", "--max-time", "10", "-u", "source:hackme"};
        args.insert(args.end(), row.form.begin(), row.form.end());
        args.push_back("http://127.0.0.1:" + std::to_string(port) + "/live/metadata");
        ChildProcess update(tree.root(), "update" + std::to_string(++call), "curl", args);
        ASSERT_EQ(0, update.wait(15s)) << update.stderrText();
        std::string answer = update.stdoutText();
        // curl shows the interim answer to its Expect: 100-continue first.
        if (answer.rfind("HTTP/1.1 100", 0) == 0) {
            answer = bodyOf(answer);
        }
        if (row.stored) {
            EXPECT_EQ("HTTP/1.1 200 OK", statusLineOf(answer)) << answer;
        } else {
            EXPECT_EQ("HTTP/1.1 413 Content Too Large", statusLineOf(answer)) << answer;
            EXPECT_EQ("A metadata update holds at most 64 fields of at most 4096 bytes each and 65536 bytes in all",
                      bodyOf(answer));
        }
    }
    const std::string history = bodyOf(get("/live/metadata-history"));
    EXPECT_THAT(history, HasSubstr("Kept 64"));
    EXPECT_THAT(history, Not(HasSubstr("Refused")));
    // A refused update's image is not stored either.
    EXPECT_FALSE(std::filesystem::exists(tree.webroot() / "art" / "live"));
}

} // namespace
