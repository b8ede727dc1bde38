// The health pages of the request factory over a real loopback connection: the verdict of "/health"
// from the bandwidth limit and the relay-upstream state, the health passwords (HEAD challenged like GET),
// and the page of one mount.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HttpHelpers.h"
#include "MountConfig.h"
#include "ServerConfig.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "StreamingException.h"
#include "relay/HealthChecker.h"
#include "routing/HTTPSessionFactory.h"
#include "routing/routes/HealthRoutes.h"
#include "support/SourceFixtures.h"
#include "support/ConfigOverride.h"

namespace {

using boost::asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The server holds pointers to the sources, the registry and the services, and the services point
// to the checker. A test changes those objects directly and the next request sees the new state,
// with no restart of the server.
class HTTPSessionFactoryHealthTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The interface name has to equal the one in the counter lines of setReadings(), or the
        // samples would not belong to the measured interface.
        config.apply([](ServerConfig& c) { c.healthCheckerNic = "eth0"; });
        checker.emplace();
        services.health = &*checker;
        server = std::make_shared<HTTPStreamingServer>(io, ListenSocketConfig{"127.0.0.1", 0, false, nullptr},
                                                       &sources, &registry, ConnectionHandlerMaker{}, &services);
    }

    // A fresh checker that measured the bandwidth and found the upstream up or down: two readings of the
    // interface's counter 10 s apart (the first only primes it, so the average is half the rate shown
    // by the second) and, for a failed upstream, one probe that got no answer.
    void setReadings(float bandwidthMbps, bool upstreamOK) {
        // The optional rebuilds the checker in its own storage, so the pointer that SetUp() put
        // into services.health still leads to the new one. Starting afresh drops the samples and
        // the probe result of the row before.
        checker.emplace();
        // The line has the layout of /proc/net/dev: eight receive columns after the colon, then
        // the transmitted bytes as the ninth.
        const auto counterLine = [](int64_t transmitted) {
            return "  eth0: 1000 10 0 0 0 0 0 0 " + std::to_string(transmitted) + " 20 0 0 0 0 0 0\n";
        };
        // Mbit/s are bytes a second * 8 / 2^20.
        const auto transmitted = static_cast<int64_t>(static_cast<double>(bandwidthMbps) * 2 * 131072 * 10);
        // For 100 Mbit/s the counter grows by 100 * 2 * 131072 * 10 = 262144000 bytes. Over 10 s
        // that is 26214400 bytes a second, or 200 Mbit/s, and the average with the first reading's
        // zero is 100.
        checker->addBandwidthSample(counterLine(1));
        checker->addBandwidthSample(counterLine(1 + transmitted));
        ASSERT_FLOAT_EQ(checker->getBandwidthMbps(), bandwidthMbps);
        if (!upstreamOK) {
            // Status 0 stands for a probe without an answer. A fresh checker counts the upstream
            // as up, so the other case needs no probe.
            checker->onProbeEnd(0, "http://upstream.example/");
        }
        // These assertions check the preparation itself: a verdict that fails later is then not
        // due to wrong readings. A failure here returns to the test, which goes on.
        ASSERT_EQ(checker->isUpstreamOK(), upstreamOK);
    }

    // All the client receives for the request until the factory closes the connection.
    std::string responseTo(const std::string& method, const std::string& path,
                           const std::map<std::string, std::string>& headers,
                           const std::function<void(HTTPSessionFactory&)>& handler) {
        tcp::socket client(io);
        client.connect(server->acceptor.local_endpoint());
        tcp::socket accepted(io);
        server->acceptor.accept(accepted);
        auto factory = std::make_shared<HTTPSessionFactory>(
            tls_socket_t(std::move(accepted), server->serverTLSContext, false), server.get(), server->clientTLSContext);
        factory->request.method = method;
        // The flag is separate from the method text and nothing is parsed here, so both have to be
        // set to make a HEAD request.
        factory->request.headRequest = method == "HEAD";
        factory->request.path = path;
        factory->request.requestLine = method + " " + path + " HTTP/1.0";
        factory->request.httpVersion = "HTTP/1.0";
        factory->requestHeaders = headers;
        // The handler runs directly on the test thread, before the loop does; its answer goes out
        // in run_for below.
        handler(*factory);
        factory.reset();
        // The end of the client's data lets the factory finish its wait for more input after the
        // answer, instead of holding the loop until the time limit.
        client.shutdown(tcp::socket::shutdown_send);
        io.run_for(std::chrono::seconds(5));
        io.restart();

        std::string received;
        char buffer[4096];
        boost::system::error_code error;
        // A read that ends with an error reports zero bytes, so the append after it adds nothing.
        for (int i = 0; i < 100 && !error; ++i) {
            const std::size_t n = client.read_some(boost::asio::buffer(buffer), error);
            received.append(buffer, n);
        }
        return received;
    }

    std::string serverHealth(const std::string& method, const std::map<std::string, std::string>& headers = {}) {
        return responseTo(method, "/health", headers, [](HTTPSessionFactory& f) {
            handleServerHealthRequest(f, f.routeServices());
        });
    }

    // The health password given here belongs to this mount alone; the one for "/health" is the
    // healthPassword of the server configuration.
    void setMount(const std::string& name, const std::string& healthPassword) {
        auto mount = std::make_shared<MountConfig>();
        mount->name = name;
        mount->healthPassword = healthPassword;
        config.apply([&](ServerConfig& c) { c.mounts[name] = mount; });
    }

    tavl::test::ConfigOverride config;
    std::optional<HealthChecker> checker;
    ProcessServices services;
    boost::asio::io_context io;
    SourceSessionMap sources;
    ListenerRegistry registry;
    // Declared last and so destroyed first, while the io_context, the registry, the sources and
    // the services it points to still exist.
    std::shared_ptr<HTTPStreamingServer> server;
};

// The key is in lower case, as the request headers are looked up. An empty user name, as in
// ":pulse", is valid input.
std::map<std::string, std::string> basicAuthHeaders(const std::string& userColonPassword) {
    return {{"authorization", "Basic " + base64Encode(userColonPassword)}};
}

TEST_F(HTTPSessionFactoryHealthTest, VerdictFollowsBandwidthLimitAndUpstream) {
    struct Row {
        const char* label;
        int64_t limit;
        float bandwidth;
        bool upstreamOK;
        const char* statusLine;
    };
    // A limit of 0 means none, so 5000 Mbit/s still gives 200. With a limit of 100 the verdict
    // changes strictly above it: 100.0 passes and 100.5 does not. Capacity is judged before the
    // upstream, so a row with both troubles reports Over Capacity.
    const Row rows[] = {
        {"no limit, bandwidth ignored", 0, 5000.0F, true, "HTTP/1.1 200 OK\r\n"},
        {"below the limit", 100, 99.5F, true, "HTTP/1.1 200 OK\r\n"},
        {"exactly the limit is not over", 100, 100.0F, true, "HTTP/1.1 200 OK\r\n"},
        {"over the limit", 100, 100.5F, true, "HTTP/1.1 403 Over Capacity\r\n"},
        {"over capacity wins over a failed upstream", 100, 150.0F, false, "HTTP/1.1 403 Over Capacity\r\n"},
        {"failed upstream", 0, 0.0F, false, "HTTP/1.1 403 Replication Failure\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Each row writes its limit, zero included, because the value of the row before would
        // otherwise stay in force.
        config.apply([&](ServerConfig& c) { c.bandwidthLimitMbps = row.limit; });
        setReadings(row.bandwidth, row.upstreamOK);
        const std::string answer = serverHealth("GET");
        EXPECT_THAT(answer, StartsWith(row.statusLine));
        EXPECT_THAT(answer, HasSubstr("Content-Type: application/json; charset=UTF-8\r\n"));
        // The + 4 skips the blank line after the head. Text that is not JSON makes parse throw,
        // which fails the test.
        const auto body = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
        EXPECT_EQ(body.at("total_source_count"), 0u);
        // The measured bandwidth is shown just when a limit is configured.
        EXPECT_EQ(body.contains("bandwidth_mbps"), row.limit > 0);
    }
}

TEST_F(HTTPSessionFactoryHealthTest, HealthPasswordChallengesGetAndHeadWithAnyUserName) {
    config.apply([](ServerConfig& c) {
        c.healthPassword = "pulse";
        c.bandwidthLimitMbps = 10;
    });
    // 20 Mbit/s against a limit of 10 makes every admitted request answer 403 Over Capacity. A 401
    // therefore means that the password was judged first, and a 403 that it was accepted.
    setReadings(20.0F, true);
    const std::string challenge = "WWW-Authenticate: Basic realm=\"TAVL Health\" domain=/health\r\n";
    struct Row {
        const char* label;
        const char* method;
        std::map<std::string, std::string> headers;
        const char* statusLine;
    };
    // "pulse2" begins with the right password, so a comparison of the first characters alone would
    // let it in. The user names differ between the accepted rows because they do not count.
    const Row rows[] = {
        {"GET without credentials", "GET", {}, "HTTP/1.1 401 Unauthorized\r\n"},
        {"GET with a wrong password, over capacity", "GET", basicAuthHeaders("ops:wrong"), "HTTP/1.1 401 Unauthorized\r\n"},
        {"GET with a longer password", "GET", basicAuthHeaders("ops:pulse2"), "HTTP/1.1 401 Unauthorized\r\n"},
        {"HEAD without credentials", "HEAD", {}, "HTTP/1.1 401 Unauthorized\r\n"},
        {"GET, any user name", "GET", basicAuthHeaders("anyone:pulse"), "HTTP/1.1 403 Over Capacity\r\n"},
        {"HEAD with the password", "HEAD", basicAuthHeaders(":pulse"), "HTTP/1.1 403 Over Capacity\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string answer = serverHealth(row.method, row.headers);
        EXPECT_THAT(answer, StartsWith(row.statusLine));
        const bool refused = std::string(row.statusLine).find("401") != std::string::npos;
        // The challenge has to be there for a 401 and must be missing from a 403, where a client
        // would otherwise ask for a password again.
        EXPECT_EQ(answer.find(challenge) != std::string::npos, refused);
        if (std::string(row.method) == "HEAD") {
            // A HEAD answer ends with the blank line, whether it was refused or admitted.
            EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "");
        }
    }
}

TEST_F(HTTPSessionFactoryHealthTest, MountPageNeedsALiveSourceAndItsOwnPassword) {
    // Both mounts are configured with the same password and just "/live" gets a source, so the
    // difference between 404 and 401 comes from the source alone.
    setMount("/live", "beat");
    setMount("/idle", "beat");
    // The server is put over capacity on purpose: the 200 further down then shows that this state
    // does not reach the mount page.
    config.apply([](ServerConfig& c) { c.bandwidthLimitMbps = 10; });
    setReadings(20.0F, true);
    auto source = tavl::test::makeIdleSource("/live");
    // Set to a value that can be recognised in the page's format section.
    source->bitrate = 128;
    sources.setSource("/live", source);
    // Every call opens a connection of its own, so no answer depends on the request before it.
    const auto mountHealth = [this](const std::string& mount, const std::map<std::string, std::string>& headers) {
        return responseTo("GET", mount, headers, [](HTTPSessionFactory& f) { handleMountHealthRequest(f, f.routeServices()); });
    };

    // No live source: the 404 page, before any credentials are asked for.
    EXPECT_THAT(mountHealth("/idle", {}), StartsWith("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_THAT(mountHealth("/live", {}), StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
    EXPECT_THAT(mountHealth("/live", basicAuthHeaders("x:wrong")), StartsWith("HTTP/1.1 401 Unauthorized\r\n"));

    // The mount page shows no capacity verdict.
    const std::string answer = mountHealth("/live", basicAuthHeaders("x:beat"));
    ASSERT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
    const auto body = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    EXPECT_EQ(body.at("listener_count"), 0u);
    EXPECT_EQ(body.at("format").at("bitrate"), 128);
    EXPECT_TRUE(body.contains("metadata"));
    EXPECT_TRUE(body.contains("status"));

    // A live source whose mount left the configuration: the dispatcher answers 404 for the exception.
    sources.setSource("/gone", tavl::test::makeIdleSource("/gone"));
    // The socket is not connected, which is enough because the handler throws before it sends
    // anything.
    auto factory = std::make_shared<HTTPSessionFactory>(tls_socket_t(tcp::socket(io), server->serverTLSContext, false),
                                                        server.get(), server->clientTLSContext);
    factory->request.path = "/gone";
    EXPECT_THROW(handleMountHealthRequest(*factory, factory->routeServices()), MountNotConfiguredException);
}

} // namespace
