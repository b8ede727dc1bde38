// The shipped configurations (conf/tavlocast.xml and conf/examples/) checked with -t, and each started on
// a temp tree (its port and paths substituted) to show the feature its guide page describes answering:
// curl and ffmpeg as players and encoder, openssl s_client for the certificates, redis-server.

#include <algorithm>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/TestSupport.h"

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

const fs::path sourceDir = TAVL_SOURCE_DIR;

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

class ExamplesTest : public ::testing::Test {
protected:
    // The example with its relative paths moved into the temp tree and each listed port replaced; written to
    // conf/ and returned. The folders it names are made, and the tone it loops is copied in.
    fs::path prepare(const std::string& file, const std::vector<std::pair<std::string, std::string>>& swaps) {
        std::string text = readFile(sourceDir / file);
        EXPECT_FALSE(text.empty()) << file;
        replaceAll(text, ">./", ">" + tree.root().string() + "/");
        for (const auto& [from, to] : swaps) {
            EXPECT_THAT(text, HasSubstr(from)) << file;
            replaceAll(text, from, to);
        }
        for (const char* dir : {"log/adcache", "log/proxycache", "webroot/ads", "conf/certs"}) {
            fs::create_directories(tree.root() / dir);
        }
        fs::copy_file(sourceDir / "webroot" / "tone.mp3", tree.webroot() / "tone.mp3",
                      fs::copy_options::overwrite_existing);
        const fs::path path = tree.conf() / fs::path(file).filename();
        writeFile(path, text);
        return path;
    }

    static std::string portSwap(int port) { return "<port>" + std::to_string(port) + "</port>"; }

    ChildProcess& spawn(const std::string& name, const std::string& program, const std::vector<std::string>& args) {
        peers.push_back(std::make_unique<ChildProcess>(tree.root(), name, program, args));
        return *peers.back();
    }

    // The body of a GET (at most seconds long, as a stream would be), or "" on failure.
    std::string fetch(const std::string& url, int seconds = 5, const std::vector<std::string>& extra = {}) {
        const fs::path out = tree.root() / ("fetch-" + std::to_string(++fetches));
        std::vector<std::string> args = {"-s", "-k", "-m", std::to_string(seconds), "-o", out.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url);
        spawn("curl-" + std::to_string(fetches), "curl", args).wait(std::chrono::seconds(seconds + 20));
        return readFile(out);
    }

    // Whether ffmpeg decodes the stream for the given time without an error.
    bool decodes(const std::string& url, int seconds) {
        ChildProcess& player =
            spawn("player-" + std::to_string(++fetches), "ffmpeg",
                  {"-nostdin", "-v", "error", "-xerror", "-i", url, "-t", std::to_string(seconds), "-f", "null", "-"});
        const auto status = player.waitFor(std::chrono::seconds(seconds + 30));
        return status && *status == 0;
    }

    std::string errorLines() const {
        std::string lines;
        const std::string log = readFile(tree.log() / "error.log");
        std::size_t start = 0;
        while (start < log.size()) {
            const std::size_t end = std::min(log.find('\n', start), log.size());
            const std::string line = log.substr(start, end - start);
            if (line.find("[error]") != std::string::npos || line.find("[critical]") != std::string::npos) {
                lines += line + "\n";
            }
            start = end + 1;
        }
        return lines;
    }

    TempTree tree;
    std::vector<std::unique_ptr<ChildProcess>> peers;
    int fetches = 0;
};

TEST_F(ExamplesTest, EveryShippedConfigurationPassesTheCheck) {
    std::vector<fs::path> files = {sourceDir / "conf" / "tavlocast.xml"};
    for (const auto& entry : fs::directory_iterator(sourceDir / "conf" / "examples")) {
        if (entry.path().extension() == ".xml") {
            files.push_back(entry.path());
        }
    }
    ASSERT_GE(files.size(), 8U);
    const bool xmllint = haveTool("xmllint");
    for (const auto& file : files) {
        const RunResult result = runTavlocast({"-c", file.string(), "-t"});
        EXPECT_EQ(0, result.status) << file << "\n" << result.out << result.err;
        EXPECT_THAT(result.out + result.err, HasSubstr("Configuration file syntax is OK")) << file;
        // Well-formed for other XML tools too (a "--" inside a comment is not).
        if (xmllint) {
            ChildProcess lint(tree.root(), "xmllint-" + file.stem().string(), "xmllint", {"--noout", file.string()});
            EXPECT_EQ(0, lint.wait(30s)) << file << "\n" << lint.stderrText();
        }
    }
}

// make run's configuration: the tone plays, as a stream and as HLS, the status page answers, and the start
// logs no error.
TEST_F(ExamplesTest, TheBundledConfigurationPlaysTheToneWithStatusAndHLS) {
    const int port = freePort();
    const auto config = prepare("conf/tavlocast.xml", {{"<port>8000</port>", portSwap(port)}});
    RunningServer server(tree, config, port);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    EXPECT_TRUE(decodes(base + "/tone.mp3", 3));
    const auto status = nlohmann::json::parse(fetch(base + "/status-json.xsl"), nullptr, false);
    ASSERT_FALSE(status.is_discarded());
    EXPECT_EQ("/tone.mp3", status["icestats"]["source"]["mount"]);
    EXPECT_THAT(fetch(base + "/status.xsl"), HasSubstr("/tone.mp3"));

    std::string media;
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string master = fetch(base + "/tone.mp3/hls.m3u8");
            const auto at = master.find("http://");
            if (at == std::string::npos) {
                return false;
            }
            media = fetch(master.substr(at, master.find('\n', at) - at));
            return media.find("#EXTINF") != std::string::npos;
        },
        30s, 500ms))
        << media;
    const auto segmentAt = media.find("http://", media.find("#EXTINF"));
    ASSERT_NE(std::string::npos, segmentAt) << media;
    EXPECT_TRUE(decodes(media.substr(segmentAt, media.find('\n', segmentAt) - segmentAt), 1));
    EXPECT_EQ("", errorLines());
    // The HLS player stays a listener for most of a minute, which a soft stop would wait for.
    server.process().stop(SIGTERM);
}

TEST_F(ExamplesTest, TheStationHandsListenersDownItsFallbackChain) {
    const int port = freePort();
    const auto config = prepare("conf/examples/station.xml", {{"<port>8000</port>", portSwap(port)}});
    RunningServer server(tree, config, port);
    // Neither /live nor /backup has an encoder: the listener lands on the looped file.
    EXPECT_TRUE(decodes("http://127.0.0.1:" + std::to_string(port) + "/live", 3));
    EXPECT_EQ(0, server.stop());
}

TEST_F(ExamplesTest, TheHLSStationListsSegmentsThatDecode) {
    const int port = freePort();
    const auto config = prepare("conf/examples/hls-station.xml", {{"<port>8000</port>", portSwap(port)}});
    RunningServer server(tree, config, port);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Sent at four times real time, so that the 6-second segments fill sooner.
    spawn("encoder", "ffmpeg",
          {"-nostdin", "-v", "error", "-readrate", "4", "-f", "lavfi", "-i", "sine=frequency=440:duration=40", "-c:a", "libmp3lame",
           "-b:a", "128k", "-content_type", "audio/mpeg", "-f", "mp3",
           "icecast://source:change-me-source@127.0.0.1:" + std::to_string(port) + "/live"});

    std::string media;
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string master = fetch(base + "/live/hls.m3u8");
            const auto at = master.find("lsid=");
            if (at == std::string::npos) {
                return false;
            }
            media = fetch(base + "/live/hls.m3u8?" + master.substr(at, master.find('\n', at) - at));
            return media.find("#EXTINF") != std::string::npos;
        },
        30s, 500ms))
        << media;
    EXPECT_THAT(media, HasSubstr("#EXT-X-TARGETDURATION:"));
    const auto segmentAt = media.find(base + "/hls/live/", media.find("#EXTINF"));
    ASSERT_NE(std::string::npos, segmentAt) << media;
    EXPECT_TRUE(decodes(media.substr(segmentAt, media.find('\n', segmentAt) - segmentAt), 1));
    // The HLS player stays a listener for most of a minute, which a soft stop would wait for.
    server.process().stop(SIGTERM);
}

TEST_F(ExamplesTest, TheEdgeRelaysItsOrigin) {
    // The origin: a server looping the tone.
    TempTree originTree;
    const int originPort = freePort();
    const auto originConfig = ConfigBuilder(originTree)
                                  .listenSocket(originPort)
                                  .extra("<mount type=\"file\"><mount-name>/tone.mp3</mount-name><type>audio/mpeg</type>"
                                         "<bitrate>128</bitrate></mount>")
                                  .write();
    fs::copy_file(sourceDir / "webroot" / "tone.mp3", originTree.webroot() / "tone.mp3");
    RunningServer origin(originTree, originConfig, originPort);

    const int port = freePort();
    const auto config = prepare("conf/examples/relay-edge.xml",
                                {{"<port>8000</port>", portSwap(port)},
                                 {"http://127.0.0.1:8100/live", "http://127.0.0.1:" + std::to_string(originPort) + "/tone.mp3"},
                                 {"http://127.0.0.1:8100/night", "http://127.0.0.1:" + std::to_string(originPort) + "/none"}});
    RunningServer edge(tree, config, port);
    EXPECT_TRUE(waitUntil([&] { return decodes("http://127.0.0.1:" + std::to_string(port) + "/live", 3); }, 30s, 1s));
    // The on-demand mount has nothing upstream; its listeners fall back to /live.
    EXPECT_TRUE(decodes("http://127.0.0.1:" + std::to_string(port) + "/night", 2));
    EXPECT_EQ(0, edge.stop());
    EXPECT_EQ(0, origin.stop());
}

TEST_F(ExamplesTest, TheAdvertStationPlaysThePrerollFirst) {
    const int port = freePort();
    const auto config = prepare("conf/examples/webhooks-adverts.xml", {{"<port>8000</port>", portSwap(port)}});
    const fs::path preroll = tree.webroot() / "ads" / "preroll.mp3";
    ASSERT_EQ(0, spawn("make-preroll", "ffmpeg",
                       {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=880:duration=2", "-c:a",
                        "libmp3lame", "-b:a", "128k", "-write_xing", "0", "-id3v2_version", "0", preroll.string()})
                     .wait(60s));
    RunningServer server(tree, config, port);

    const std::string advert = readFile(preroll);
    ASSERT_GT(advert.size(), 4096U);
    const std::string heard = fetch("http://127.0.0.1:" + std::to_string(port) + "/tone.mp3", 3);
    ASSERT_GT(heard.size(), advert.size());
    EXPECT_EQ(advert.substr(0, 4096), heard.substr(0, 4096));
    EXPECT_EQ(0, server.stop());
}

TEST_F(ExamplesTest, TheTLSServerPresentsEachHostItsOwnCertificate) {
    const int port = freePort();
    const int tlsPort = freePort();
    const auto config = prepare("conf/examples/tls-sni.xml",
                                {{"<port>8000</port>", portSwap(port)}, {"<port>8443</port>", portSwap(tlsPort)}});
    for (const std::string host : {"radio.example", "stream.example"}) {
        const std::string base = (tree.root() / "conf" / "certs" / host).string();
        ASSERT_EQ(0, spawn("cert-" + host, "openssl",
                           {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + host,
                            "-keyout", base + ".key", "-out", base + ".pem"})
                         .wait(60s));
    }
    RunningServer server(tree, config, port);
    for (const std::string host : {"radio.example", "stream.example"}) {
        ChildProcess& client = spawn("s_client-" + host, "openssl",
                                     {"s_client", "-connect", "127.0.0.1:" + std::to_string(tlsPort), "-servername",
                                      host});
        client.wait(30s);
        EXPECT_THAT(client.stdoutText(), HasSubstr("CN = " + host)) << host;
    }
    // Plain and TLS sockets both play.
    EXPECT_TRUE(decodes("http://127.0.0.1:" + std::to_string(port) + "/tone.mp3", 1));
    EXPECT_FALSE(fetch("https://127.0.0.1:" + std::to_string(tlsPort) + "/tone.mp3", 2).empty());
    EXPECT_EQ(0, server.stop());
}

TEST_F(ExamplesTest, TheMonitoredServerAnswersStatusHealthAndCountsInRedis) {
    if (!haveTool("redis-server") || !haveTool("redis-cli")) {
        GTEST_SKIP() << "redis-server and redis-cli are needed";
    }
    const int redisPort = freePort();
    spawn("redis", "redis-server",
          {"--port", std::to_string(redisPort), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"});
    const int port = freePort();
    const auto config = prepare("conf/examples/monitoring.xml", {{"<port>8000</port>", portSwap(port)},
                                                                  {"<port>6379</port>", portSwap(redisPort)}});
    RunningServer server(tree, config, port);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    EXPECT_THAT(fetch(base + "/status-json.xsl"), HasSubstr("\"/tone.mp3\""));
    EXPECT_THAT(fetch(base + "/admin/listmounts", 5, {"-u", "admin:change-me-admin"}), HasSubstr("/tone.mp3"));
    const auto health = nlohmann::json::parse(fetch(base + "/health", 5, {"-u", "any:change-me-health"}), nullptr, false);
    ASSERT_FALSE(health.is_discarded());
    EXPECT_EQ("example-1", health.value("config_version", ""));

    // A listener's seconds reach Redis once it has left (a worker's first ones may come before its Redis
    // connection is up, so listeners come until some do).
    std::string keys;
    EXPECT_TRUE(waitUntil(
        [&] {
            fetch(base + "/tone.mp3", 2);
            ChildProcess& cli = spawn("cli-" + std::to_string(++fetches), "redis-cli",
                                      {"-p", std::to_string(redisPort), "--scan", "--pattern", "/tone.mp3^*"});
            cli.wait(10s);
            keys = cli.stdoutText();
            return !keys.empty();
        },
        40s, 100ms))
        << keys;
    EXPECT_EQ(0, server.stop());
}

} // namespace
