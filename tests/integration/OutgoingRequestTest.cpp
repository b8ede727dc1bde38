// One-shot requests against real peers on loopback: python's http.server, a small python recorder of
// raw request bytes (plain and TLS, with a certificate from a test CA made here with the openssl CLI
// and trusted through SSL_CERT_FILE), and tinyproxy with Basic credentials; and the server's own
// webhooks and discovery answered with redirects.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "HttpHelpers.h"
#include "client/BeastHTTPFactory.h"
#include "support/LoopbackPeers.h"
#include "support/ServerFixture.h"

namespace http = boost::beast::http;
namespace fs = std::filesystem;
using namespace tavl::test;
using Fields = std::map<std::string, std::string>;
using tavl::test::RecordingServer;

namespace {

// Serves one raw response file to every request and stores each request's bytes as req-<n>.bin;
// "silent" holds every connection open without answering (after the TLS handshake with a certificate).
const char* recorderScript = R"PY(
import os, socket, ssl, sys, threading, time
port, outdir, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
context = None
if len(sys.argv) > 5:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[4], sys.argv[5])
response = b"" if mode == "silent" else open(mode, "rb").read()
counter = [0]
lock = threading.Lock()

def handle(conn):
    try:
        conn.settimeout(30)
        if context is not None:
            conn = context.wrap_socket(conn, server_side=True)
        if mode == "silent":
            time.sleep(30)
            return
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = conn.recv(4096)
            if not chunk:
                break
            body += chunk
        with lock:
            n = counter[0]
            counter[0] += 1
        path = os.path.join(outdir, "req-%d.bin" % n)
        with open(path + ".tmp", "wb") as f:
            f.write(head + b"\r\n\r\n" + body)
        os.rename(path + ".tmp", path)
        conn.sendall(response)
    except Exception:
        pass
    finally:
        try:
            conn.close()
        except Exception:
            pass

server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(16)
while True:
    conn, _ = server.accept()
    threading.Thread(target=handle, args=(conn,), daemon=True).start()
)PY";

struct RequestOutcome {
    int errors = 0;
    int responses = 0;
    std::string head;
    std::string body;
};

class OutgoingRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousLogger = spdlog::default_logger();
        spdlog::set_default_logger(std::make_shared<spdlog::logger>(
            "outgoing-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(logText)));
        if (!haveTool("python3") || !haveTool("openssl")) {
            GTEST_SKIP() << "python3 and openssl are needed";
        }
        writeFile(tree.root() / "recorder.py", recorderScript);
        makePki();
        // The client context reads the trust store named here, as the server's does at start-up.
        ::setenv("SSL_CERT_FILE", (tree.root() / "ca.pem").c_str(), 1);
        tlsContext->set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert);
        tlsContext->set_default_verify_paths();
    }

    void TearDown() override {
        children.clear();
        spdlog::set_default_logger(previousLogger);
    }

    void openssl(const std::string& name, const std::vector<std::string>& args) {
        ChildProcess child(tree.log(), name, "openssl", args);
        ASSERT_EQ(child.wait(30s), 0) << child.stderrText();
    }

    // A test CA trusted through SSL_CERT_FILE with a certificate for localhost, and a second CA that
    // nobody trusts with a certificate for the same name.
    void makePki() {
        const std::string dir = tree.root().string() + "/";
        writeFile(tree.root() / "ext.cnf", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                           "extendedKeyUsage=serverAuth\n");
        for (const std::string prefix : {"", "rogue-"}) {
            openssl(prefix + "ca", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                    "-nodes", "-keyout", dir + prefix + "ca.key", "-out", dir + prefix + "ca.pem",
                                    "-days", "2", "-subj", "/CN=" + prefix + "Test CA"});
            openssl(prefix + "csr", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                     "-keyout", dir + prefix + "server.key", "-out", dir + prefix + "server.csr",
                                     "-subj", "/CN=localhost"});
            openssl(prefix + "sign", {"x509", "-req", "-in", dir + prefix + "server.csr", "-CA",
                                      dir + prefix + "ca.pem", "-CAkey", dir + prefix + "ca.key", "-CAcreateserial",
                                      "-out", dir + prefix + "server.pem", "-days", "2", "-extfile", dir + "ext.cnf"});
        }
    }

    // Starts the recorder on a free port; response is the raw answer or "silent". Returns the port.
    int startRecorder(const std::string& name, const std::string& response, bool tls, const std::string& certPrefix = "") {
        const int port = freePort();
        const fs::path dir = tree.root() / name;
        fs::create_directories(dir);
        std::vector<std::string> args = {(tree.root() / "recorder.py").string(), std::to_string(port), dir.string()};
        if (response == "silent") {
            args.push_back("silent");
        } else {
            writeFile(dir / "response.bin", response);
            args.push_back((dir / "response.bin").string());
        }
        if (tls) {
            args.push_back((tree.root() / (certPrefix + "server.pem")).string());
            args.push_back((tree.root() / (certPrefix + "server.key")).string());
        }
        children.push_back(std::make_unique<ChildProcess>(tree.log(), name, "python3", args));
        EXPECT_TRUE(waitUntil([port] { return canConnect(port); }, 10s)) << name << " did not start";
        return port;
    }

    std::vector<std::string> recorded(const std::string& name) {
        std::vector<std::string> requests;
        for (int n = 0; n < 100; ++n) {
            const fs::path path = tree.root() / name / ("req-" + std::to_string(n) + ".bin");
            if (!fs::exists(path)) {
                break;
            }
            requests.push_back(readFile(path));
        }
        return requests;
    }

    // Starts the requests, then runs the I/O context until none has work left.
    std::vector<RequestOutcome> runAll(const std::vector<std::pair<std::string, http::verb>>& requests, const Fields& params,
                                const ProxyConfig& proxy = {}) {
        std::vector<RequestOutcome> outcomes(requests.size());
        std::vector<std::shared_ptr<BeastHTTPFactory>> factories;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            auto factory = std::make_shared<BeastHTTPFactory>(ioContext, strand, tlsContext);
            RequestOutcome& outcome = outcomes[i];
            factory->request(
                requests[i].first, requests[i].second, std::make_shared<Fields>(params), nullptr, proxy, [] {},
                [&outcome] { ++outcome.errors; },
                [&outcome](std::string& head, std::string& body) {
                    ++outcome.responses;
                    outcome.head = head;
                    outcome.body = body;
                });
            factories.push_back(factory);
        }
        ioContext.run_for(60s);
        ioContext.restart();
        return outcomes;
    }

    RequestOutcome run(const std::string& url, http::verb verb = http::verb::get, const Fields& params = {},
                const ProxyConfig& proxy = {}) {
        return runAll({{url, verb}}, params, proxy).front();
    }

    std::string log() {
        spdlog::default_logger()->flush();
        return logText.str();
    }

    TempTree tree;
    std::vector<std::unique_ptr<ChildProcess>> children;
    boost::asio::io_context ioContext;
    boost::asio::io_context::strand strand{ioContext};
    std::shared_ptr<boost::asio::ssl::context> tlsContext =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls);
    std::ostringstream logText;
    std::shared_ptr<spdlog::logger> previousLogger;
};

const std::string okAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

TEST_F(OutgoingRequestTest, PythonHttpServerAnswersGetAndPost) {
    writeFile(tree.webroot() / "hello.txt", "hello world\r\n\r\nsecond part");
    const int port = freePort();
    children.push_back(std::make_unique<ChildProcess>(
        tree.log(), "http.server", "python3",
        std::vector<std::string>{"-m", "http.server", "--bind", "127.0.0.1", "--directory", tree.webroot().string(),
                                 std::to_string(port)}));
    ASSERT_TRUE(waitUntil([port] { return canConnect(port); }, 10s));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hello.txt";

    const RequestOutcome got = run(url, http::verb::get, {{"a", "1"}});
    ASSERT_EQ(got.responses, 1);
    EXPECT_EQ(got.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got.head;
    EXPECT_EQ(got.body, "hello world\r\n\r\nsecond part");

    // Any status is a response for the caller to judge.
    const RequestOutcome posted = run(url, http::verb::post, {{"action", "stream_auth"}});
    ASSERT_EQ(posted.responses, 1);
    EXPECT_EQ(posted.head.rfind("HTTP/1.0 501 ", 0), 0u) << posted.head;
    EXPECT_NE(children.front()->stderrText().find("GET /hello.txt?a=1 HTTP/1.0"), std::string::npos);
}

TEST_F(OutgoingRequestTest, HttpsRequestBytesAndChunkedAnswer) {
    const int port = startRecorder(
        "tls", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nfine\r\n0\r\n\r\n", true);
    const std::string authority = "localhost:" + std::to_string(port);
    const auto outcomes = runAll({{"https://" + authority + "/hook?x=1", http::verb::post}},
                                 {{"action", "listener_add"}, {"mount", "/live"}});
    ASSERT_EQ(outcomes[0].responses, 1) << log();
    EXPECT_EQ(outcomes[0].head, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked");
    EXPECT_EQ(outcomes[0].body, "fine");
    const auto requests = recorded("tls");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "POST /hook?x=1 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Host: " + authority + "\r\nUser-Agent: tavlostream/1.0.0\r\nContent-Length: 33\r\n\r\n"
                           "action=listener_add&mount=%2Flive");
}

TEST_F(OutgoingRequestTest, CertificateThatDoesNotFitFailsTheHandshake) {
    const int good = startRecorder("good", okAnswer, true);
    const int rogue = startRecorder("rogue", okAnswer, true, "rogue-");
    const struct {
        const char* label;
        std::string url;
    } rows[] = {
        {"certificate names another host", "https://127.0.0.1:" + std::to_string(good) + "/x"},
        {"certificate from an untrusted CA", "https://localhost:" + std::to_string(rogue) + "/x"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const RequestOutcome outcome = run(row.url);
        EXPECT_EQ(outcome.errors, 1);
        EXPECT_EQ(outcome.responses, 0);
        EXPECT_NE(log().find("handshake - " + row.url + ": "), std::string::npos) << log();
    }
    EXPECT_TRUE(recorded("good").empty());
    EXPECT_TRUE(recorded("rogue").empty());
    // The same server is trusted under its own name.
    EXPECT_EQ(run("https://localhost:" + std::to_string(good) + "/x").responses, 1);
}

// The server's own one-shot uses answered with a redirect: the answer goes to the caller as it came.
// Each redirect names a second peer that admits anyone; only discovery, which reads Location as its
// answer, may contact it, and then only with the forwarded update.
class ServerRedirectAnswersTest : public ServerFixture {};

TEST_F(ServerRedirectAnswersTest, WebhooksAndDiscoveryJudgeTheRedirectAndNeverFollowIt) {
    const std::string admitting =
        "HTTP/1.1 200 OK\r\nicecast-auth-user: 1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    const std::string source = "Authorization: Basic " + base64Encode("source:hackme") + "\r\n";
    const struct {
        const char* label;
        std::string status;
        std::string mountXml; // %HOOK% stands for the redirecting peer's URL
        std::string request;
        std::string answer;        // the status line the request gets
        std::string targetRequest; // how the second peer's only request starts; empty: never contacted
    } rows[] = {
        {"stream_auth answered 307", "307 Temporary Redirect",
         "<mount type=\"normal\"><mount-name>/enc</mount-name><authentication type=\"url\">"
         "<option name=\"stream_auth\" value=\"%HOOK%/auth\"/></authentication></mount>",
         "PUT /enc HTTP/1.0\r\n" + source + "Content-Type: audio/mpeg\r\n\r\n", "HTTP/1.1 401 Unauthorized", ""},
        {"listener_add answered 302 without the auth header", "302 Found",
         "<mount type=\"normal\"><mount-name>/listen</mount-name><username>source</username>"
         "<password>hackme</password><authentication type=\"url\">"
         "<option name=\"listener_add\" value=\"%HOOK%/auth\"/></authentication></mount>",
         "GET /listen HTTP/1.0\r\n\r\n", "HTTP/1.1 401 Unauthorized", ""},
        {"discovery answered 302", "302 Found",
         "<mount type=\"relay\"><mount-name>/relayed</mount-name><username>source</username>"
         "<password>hackme</password></mount>"
         "<stream-origin-discovery-url>%HOOK%/where?mount=</stream-origin-discovery-url>",
         "GET /admin/metadata?mount=/relayed&mode=updinfo&song=x HTTP/1.0\r\n" + source + "\r\n",
         "HTTP/1.1 200 OK", "GET /admin/metadata?"},
    };
    std::vector<std::unique_ptr<RecordingServer>> targets;
    std::vector<std::unique_ptr<RecordingServer>> hooks;
    std::string xml;
    for (const auto& row : rows) {
        targets.push_back(std::make_unique<RecordingServer>([&](const std::string&, int) { return admitting; }));
        const std::string redirect = "HTTP/1.1 " + row.status + "\r\nLocation: " + targets.back()->base() +
                                     "/elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        hooks.push_back(std::make_unique<RecordingServer>([redirect](const std::string&, int) { return redirect; }));
        std::string mount = row.mountXml;
        mount.replace(mount.find("%HOOK%"), 6, hooks.back()->base());
        xml += mount;
    }
    RunningServer& server = startServer(xml);
    // The listener case needs a live source on its mount.
    const int sourceFd = connectLoopback(port);
    ASSERT_GE(sourceFd, 0);
    const std::string put = "PUT /listen HTTP/1.0\r\n" + source + "Content-Type: audio/mpeg\r\n\r\n";
    ASSERT_EQ(::send(sourceFd, put.data(), put.size(), MSG_NOSIGNAL), static_cast<ssize_t>(put.size()));
    ASSERT_TRUE(waitUntil([&] { return server.output().find("/listen: Source connected from") != std::string::npos; },
                          10s))
        << server.output();

    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.label);
        const std::string answer = rawExchange(port, row.request, 3s);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), row.answer) << answer;
        EXPECT_EQ(hooks[i]->requests().size(), 1u);
        const auto reached = targets[i]->requests();
        if (row.targetRequest.empty()) {
            EXPECT_TRUE(reached.empty()) << reached.front();
        } else {
            ASSERT_EQ(reached.size(), 1u);
            EXPECT_EQ(reached[0].rfind(row.targetRequest, 0), 0u) << reached[0];
        }
    }
    ::close(sourceFd);
    EXPECT_EQ(server.output().find("Following redirect"), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
}

// The response head a GET of the path gets within the wait; "" when none came.
std::string responseHead(int port, const std::string& path, std::chrono::milliseconds wait) {
    const int fd = connectLoopback(port);
    if (fd < 0) {
        return {};
    }
    const std::string request = "GET " + path + " HTTP/1.0\r\nUser-Agent: test\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string data;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (data.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd peer{fd, POLLIN, 0};
        if (::poll(&peer, 1, 50) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            break;
        }
        data.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data.substr(0, data.find("\r\n\r\n"));
}

// A Redis server that takes the connection and never answers: a new listener's listener_add webhook
// waits for its duration fields at most the command deadline, then goes out without them.
class ListenerWebhookTest : public ServerFixture {};

TEST_F(ListenerWebhookTest, SilentRedisDelaysTheWebhookOnlyUntilTheCommandDeadline) {
    SilentPeer redis;
    RecordingServer hook([](const std::string&, int) {
        return std::string("HTTP/1.1 200 OK\r\nicecast-auth-user: 1\r\nContent-Length: 0\r\n\r\n");
    });
    std::string config =
        ConfigBuilder(tree)
            .listenSocket(port)
            .extra(mountXml("/listen", "<authentication type=\"url\"><option name=\"listener_add\" value=\"" +
                                           hook.base() + "/auth\"/></authentication>") +
                   "<redis><hostname>127.0.0.1</hostname><port>" + std::to_string(redis.port()) + "</port></redis>")
            .text();
    // One worker, so that the listeners meet the collector the first one made and connected.
    const std::string workers = "<workers>2</workers>";
    config.replace(config.find(workers), workers.size(), "<workers>1</workers>");
    RunningServer& server = startServerWithText(config);
    const int sourceFd = connectLoopback(port);
    ASSERT_GE(sourceFd, 0);
    const std::string put = "PUT /listen HTTP/1.0\r\nAuthorization: Basic " + base64Encode("source:hackme") +
                            "\r\nContent-Type: audio/mpeg\r\n\r\n";
    ASSERT_EQ(::send(sourceFd, put.data(), put.size(), MSG_NOSIGNAL), static_cast<ssize_t>(put.size()));
    ASSERT_TRUE(waitUntil([&] { return server.output().find("/listen: Source connected from") != std::string::npos; },
                          10s))
        << server.output();

    // The first listener finds the collector not yet connected and is admitted at once.
    EXPECT_EQ(responseHead(port, "/listen", 5s).rfind("HTTP/1.1 200 OK", 0), 0u);
    ASSERT_TRUE(waitUntil([&] { return server.output().find("Connected to Redis.") != std::string::npos; }, 10s))
        << server.output();
    // The next one waits on the silent server until the deadline, not until it answers.
    EXPECT_EQ(responseHead(port, "/listen", 8s).rfind("HTTP/1.1 200 OK", 0), 0u) << server.output();
    const auto requests = hook.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].find("listener-duration"), std::string::npos) << requests[1];
    // The collector's own line about the lost connection can reach the log a moment after the answer.
    EXPECT_TRUE(waitUntil([&] { return server.output().find("Redis connection lost") != std::string::npos; }, 5s))
        << server.output();
    ::close(sourceFd);
    EXPECT_EQ(server.stop(), 0);
}

// A server that lies: to every command it answers an array it claims holds 2147483647 elements and
// sends integers for as long as it is read from. Serves every connection it is offered for at most 30 s.
class LyingRedis {
  public:
    LyingRedis() : listenFd(loopback::listenOnLoopback(peerPort)), worker([this] { serve(); }) {}
    ~LyingRedis() {
        stopping = true;
        worker.join();
        ::close(listenFd);
    }
    int port() const { return peerPort; }
    int connections() const { return accepted.load(); }

  private:
    void serve() {
        std::string lie = "*2147483647\r\n";
        for (int i = 0; lie.size() < 65536; ++i) {
            lie += ":" + std::to_string(i) + "\r\n";
        }
        std::vector<int> peers;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!stopping && std::chrono::steady_clock::now() < until) {
            std::vector<pollfd> polled{{listenFd, POLLIN, 0}};
            for (const int fd : peers) {
                polled.push_back({fd, POLLIN, 0});
            }
            if (::poll(polled.data(), polled.size(), 50) <= 0) {
                continue;
            }
            if ((polled[0].revents & POLLIN) != 0) {
                const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK);
                if (fd >= 0) {
                    peers.push_back(fd);
                    ++accepted;
                }
            }
            for (std::size_t i = 1; i < polled.size(); ++i) {
                if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                char chunk[4096];
                if (::recv(polled[i].fd, chunk, sizeof(chunk), 0) <= 0) {
                    ::close(polled[i].fd);
                    peers.erase(std::find(peers.begin(), peers.end(), polled[i].fd));
                    continue;
                }
                ::send(polled[i].fd, lie.data(), lie.size(), MSG_NOSIGNAL);
            }
        }
        for (const int fd : peers) {
            ::close(fd);
        }
    }

    int peerPort = 0;
    int listenFd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<int> accepted{0};
    std::thread worker;
};

// CPU seconds the process has used (user and system).
double cpuSeconds(pid_t pid) {
    std::istringstream stat(readFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    // The command name sits in parentheses and may hold spaces: skip past it.
    std::getline(stat, field, ')');
    long long utime = 0;
    long long stime = 0;
    for (int index = 3; stat >> field; ++index) {
        if (index == 14) {
            utime = std::stoll(field);
        } else if (index == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A Redis that answers every command with an endless array: the reply is refused at its first line and
// the connection dropped as after a deadline, so new listeners on a mount with a listener_add webhook
// are answered within the command deadline, a canary listener on another mount of the same worker
// keeps its pace, and the server does not spin. A real redis-server on the same setup serves the
// duration fields.
TEST_F(ListenerWebhookTest, LyingRedisIsDroppedAndHoldsUpNoListener) {
    if (!haveTool("ffmpeg") || !haveTool("redis-server")) {
        GTEST_SKIP() << "ffmpeg and redis-server are needed";
    }
    for (const bool lying : {false, true}) {
        SCOPED_TRACE(lying ? "lying peer" : "redis-server");
        RecordingServer hook([](const std::string&, int) {
            return std::string("HTTP/1.1 200 OK\r\nicecast-auth-user: 1\r\nContent-Length: 0\r\n\r\n");
        }, 64);
        TempTree tree;
        const int port = freePort();
        std::unique_ptr<LyingRedis> liar;
        std::unique_ptr<ChildProcess> redis;
        int redisPort = 0;
        if (lying) {
            liar = std::make_unique<LyingRedis>();
            redisPort = liar->port();
        } else {
            redisPort = freePort();
            redis = std::make_unique<ChildProcess>(
                tree.log(), "redis", "redis-server",
                std::vector<std::string>{"--port", std::to_string(redisPort), "--bind", "127.0.0.1", "--save", "",
                                         "--appendonly", "no"});
            ASSERT_TRUE(waitUntil([&] { return canConnect(redisPort); }, 10s));
        }
        std::string config =
            ConfigBuilder(tree)
                .listenSocket(port)
                .extra(mountXml("/listen", "<authentication type=\"url\"><option name=\"listener_add\" value=\"" +
                                               hook.base() + "/auth\"/></authentication>") +
                       mountXml("/canary") + "<redis><hostname>127.0.0.1</hostname><port>" +
                       std::to_string(redisPort) + "</port></redis>")
                .text();
        // One worker: the canary shares its thread with the Redis connection.
        const std::string workers = "<workers>2</workers>";
        config.replace(config.find(workers), workers.size(), "<workers>1</workers>");
        writeFile(tree.conf() / "tavlocast.xml", config);
        RunningServer server(tree, tree.conf() / "tavlocast.xml", port);
        const auto encoder = [&](const std::string& mount) {
            return std::make_unique<ChildProcess>(
                tree.log(), "encoder" + mount.substr(1), "ffmpeg",
                std::vector<std::string>{"-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-f", "lavfi",
                                         "-i", "sine=frequency=440:sample_rate=44100", "-t", "40", "-c:a",
                                         "libmp3lame", "-b:a", "128k", "-content_type", "audio/mpeg", "-f", "mp3",
                                         "icecast://source:hackme@127.0.0.1:" + std::to_string(port) + mount});
        };
        auto listenSource = encoder("/listen");
        auto canarySource = encoder("/canary");
        ASSERT_TRUE(waitUntil([&] {
            const std::string out = server.output();
            return out.find("/listen: Source connected from") != std::string::npos &&
                   out.find("/canary: Source connected from") != std::string::npos;
        }, 15s)) << server.output();
        // The first listener makes the worker's collector, which connects.
        EXPECT_EQ(responseHead(port, "/listen", 5s).rfind("HTTP/1.1 200 OK", 0), 0u);
        ASSERT_TRUE(waitUntil([&] { return server.output().find("Connected to Redis.") != std::string::npos; }, 10s))
            << server.output();

        const int canary = connectLoopback(port);
        ASSERT_GE(canary, 0);
        const std::string get = "GET /canary HTTP/1.0\r\nUser-Agent: canary\r\n\r\n";
        ::send(canary, get.data(), get.size(), MSG_NOSIGNAL);
        std::size_t canaryBytes = 0;
        const auto drainCanary = [&] {
            char chunk[16384];
            for (;;) {
                const ssize_t n = ::recv(canary, chunk, sizeof(chunk), MSG_DONTWAIT);
                if (n <= 0) {
                    return;
                }
                canaryBytes += static_cast<std::size_t>(n);
            }
        };
        // Past the burst a new listener is given at the start.
        std::this_thread::sleep_for(1s);
        drainCanary();
        canaryBytes = 0;
        const double cpuBefore = cpuSeconds(server.process().pid());
        const auto windowStart = std::chrono::steady_clock::now();

        // New listeners one after another for six seconds, so the canary's pace is taken over a span
        // longer than the jitter of a paced encoder on a busy machine.
        int answered = 0;
        int listeners = 0;
        for (; listeners < 50 && std::chrono::steady_clock::now() - windowStart < 6s; ++listeners) {
            std::this_thread::sleep_for(100ms);
            auto head = std::async(std::launch::async, [&] { return responseHead(port, "/listen", 3s); });
            while (head.wait_for(50ms) != std::future_status::ready) {
                drainCanary();
            }
            answered += head.get().rfind("HTTP/1.1 200 OK", 0) == 0 ? 1 : 0;
            drainCanary();
        }
        const double window =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - windowStart).count();
        const double cpu = cpuSeconds(server.process().pid()) - cpuBefore;
        ::close(canary);
        EXPECT_EQ(listeners, answered) << server.output();
        // 128 kbit/s is 16000 bytes a second; half of that is ample slack for a paced listener.
        EXPECT_GE(static_cast<double>(canaryBytes), 8000.0 * window) << canaryBytes << " bytes in " << window << " s";
        EXPECT_LT(cpu, 0.5 * window) << cpu << " CPU seconds in " << window << " s";
        const std::string out = server.output();
        if (lying) {
            EXPECT_NE(out.find("Redis reply refused: a reply has more elements than the bound"), std::string::npos)
                << out;
            EXPECT_NE(out.find("Redis connection lost"), std::string::npos);
        } else {
            EXPECT_EQ(out.find("Redis reply refused"), std::string::npos) << out;
            const auto requests = hook.requests();
            ASSERT_FALSE(requests.empty());
            EXPECT_NE(requests.back().find("listener-duration-7day"), std::string::npos) << requests.back();
        }
        listenSource->stop(SIGTERM);
        canarySource->stop(SIGTERM);
        EXPECT_EQ(server.stop(), 0);
    }
}

TEST_F(OutgoingRequestTest, TinyproxyCarriesPlainAndTunnelledRequests) {
    if (!haveTool("tinyproxy")) {
        GTEST_SKIP() << "tinyproxy is needed";
    }
    const int plainPort = startRecorder("plain", okAnswer, false);
    const int tlsPort = startRecorder("tls", okAnswer, true);
    const int proxyPort = freePort();
    const fs::path proxyLog = tree.log() / "tinyproxy.log";
    writeFile(tree.conf() / "tinyproxy.conf", "Port " + std::to_string(proxyPort) + "\nListen 127.0.0.1\n"
                                              "Timeout 30\nMaxClients 10\nLogLevel Info\nLogFile \"" +
                                                  proxyLog.string() + "\"\nBasicAuth user secret\n");
    children.push_back(std::make_unique<ChildProcess>(
        tree.log(), "tinyproxy", "tinyproxy",
        std::vector<std::string>{"-d", "-c", (tree.conf() / "tinyproxy.conf").string()}));
    ASSERT_TRUE(waitUntil([proxyPort] { return canConnect(proxyPort); }, 10s));

    ProxyConfig proxy;
    proxy.host = "127.0.0.1";
    proxy.port = static_cast<uint16_t>(proxyPort);
    proxy.username = "user";
    proxy.password = "secret";
    ProxyConfig wrong = proxy;
    wrong.password = "guess";

    const std::string plainUrl = "http://127.0.0.1:" + std::to_string(plainPort) + "/plain";
    const std::string tlsUrl = "https://localhost:" + std::to_string(tlsPort) + "/tls";

    const RequestOutcome plain = run(plainUrl, http::verb::get, {{"a", "1"}}, proxy);
    EXPECT_EQ(plain.responses, 1) << log();
    EXPECT_EQ(plain.body, "ok");
    EXPECT_TRUE(waitUntil([&] { return readFile(proxyLog).find("GET " + plainUrl + "?a=1 HTTP/1.0") != std::string::npos; },
                          5s))
        << readFile(proxyLog);
    ASSERT_EQ(recorded("plain").size(), 1u);
    EXPECT_EQ(recorded("plain")[0].find("Proxy-Authorization"), std::string::npos);

    // tinyproxy 1.11 refuses bad proxy credentials with 401 rather than 407.
    const RequestOutcome refusedPlain = run(plainUrl, http::verb::get, {}, wrong);
    ASSERT_EQ(refusedPlain.responses, 1);
    EXPECT_EQ(refusedPlain.head.rfind("HTTP/1.0 401 ", 0), 0u) << refusedPlain.head;

    const RequestOutcome tunnelled = run(tlsUrl, http::verb::get, {}, proxy);
    EXPECT_EQ(tunnelled.responses, 1) << log();
    ASSERT_EQ(recorded("tls").size(), 1u);
    EXPECT_EQ(recorded("tls")[0].rfind("GET /tls HTTP/1.1\r\nHost: localhost:" + std::to_string(tlsPort) + "\r\n", 0),
              0u);
    EXPECT_EQ(recorded("tls")[0].find("Proxy-Authorization"), std::string::npos);

    const RequestOutcome refusedTunnel = run(tlsUrl, http::verb::get, {}, wrong);
    EXPECT_EQ(refusedTunnel.errors, 1);
    EXPECT_NE(log().find("Bad HTTP proxy server response: HTTP/1.0 401 Unauthorized"), std::string::npos) << log();
    EXPECT_EQ(recorded("tls").size(), 1u);
}

// Waits out the whole request deadline once, for a plain and a TLS server that never answer.
TEST_F(OutgoingRequestTest, ServerThatNeverAnswersEndsInOnErrorAtTheDeadline) {
    const std::string plainUrl = "http://127.0.0.1:" + std::to_string(startRecorder("silent-plain", "silent", false)) + "/";
    const std::string tlsUrl = "https://localhost:" + std::to_string(startRecorder("silent-tls", "silent", true)) + "/";
    const auto outcomes = runAll({{plainUrl, http::verb::get}, {tlsUrl, http::verb::get}}, {});
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.errors, 1);
        EXPECT_EQ(outcome.responses, 0);
    }
    EXPECT_NE(log().find("HTTP client socket timeout - " + plainUrl), std::string::npos) << log();
    EXPECT_NE(log().find("HTTP client socket timeout - " + tlsUrl), std::string::npos) << log();
    EXPECT_NE(log().find("HTTP client read failed - " + plainUrl), std::string::npos) << log();
}

} // namespace
