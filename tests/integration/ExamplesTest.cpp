// The shipped configurations (conf/tavlocast.xml and conf/examples/) checked with -t, and each run as its
// guide page says: the page's commands run from a copy of the repository's top folder, the server started
// with the page's own -c argument on the unchanged file, where only the port numbers are chosen by the
// test; then the feature the page describes answers. Peers: curl and ffmpeg as players and encoder,
// openssl for the certificates, redis-server.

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

#include "support/ServerFixture.h"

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

// The commands of an indented block, each line joined with the ones its trailing backslash continues.
std::vector<std::string> commandsOf(const std::vector<std::string>& lines) {
    std::vector<std::string> commands;
    bool continued = false;
    for (const std::string& line : lines) {
        if (continued) {
            commands.back() += "\n" + line;
        } else {
            commands.push_back(line);
        }
        continued = line.ends_with('\\');
    }
    return commands;
}

// The indented lines (indent removed) that follow the line starting with heading in text, up to the
// first line that is neither indented nor empty, or to the next heading.
std::vector<std::string> blockAfter(const std::string& text, const std::string& heading, const std::string& indent) {
    std::vector<std::string> lines;
    const std::size_t at = text.find("\n" + heading);
    if (at == std::string::npos) {
        return lines;
    }
    std::size_t start = text.find('\n', at + 1);
    while (start != std::string::npos && start + 1 < text.size()) {
        const std::size_t end = std::min(text.find('\n', start + 1), text.size());
        const std::string line = text.substr(start + 1, end - start - 1);
        if (line.starts_with(indent)) {
            lines.push_back(line.substr(indent.size()));
        } else if (!lines.empty() && !line.empty()) {
            break;
        } else if (line.starts_with("#")) {
            break;
        }
        start = end;
    }
    return lines;
}

class ExamplesTest : public ServerFixture {
protected:
    ExamplesTest() {
        // A fresh checkout's top folder: every shipped configuration, the web root's files (the built tone
        // among them) and the templates beside it.
        fs::create_directories(top / "conf" / "examples");
        fs::copy_file(sourceDir / "conf" / "tavlocast.xml", top / "conf" / "tavlocast.xml");
        for (const auto& entry : fs::directory_iterator(sourceDir / "conf" / "examples")) {
            if (entry.path().extension() == ".xml") {
                fs::copy_file(entry.path(), top / "conf" / "examples" / entry.path().filename());
            }
        }
        fs::create_directories(top / "webroot");
        for (const auto& entry : fs::directory_iterator(sourceDir / "webroot")) {
            if (entry.is_regular_file()) {
                fs::copy_file(entry.path(), top / "webroot" / entry.path().filename());
            }
        }
        fs::copy(sourceDir / "templates", top / "templates", fs::copy_options::recursive);
    }

    // Rewrites a configuration (of the checkout, or copied elsewhere) with only its port numbers changed:
    // "<port>N</port>" and "127.0.0.1:N" in URLs.
    static void choosePorts(const fs::path& file, const std::vector<std::pair<int, int>>& ports) {
        std::string text = readFile(file);
        for (const auto& [from, to] : ports) {
            const std::string element = "<port>" + std::to_string(from) + "</port>";
            const std::string address = "127.0.0.1:" + std::to_string(from);
            EXPECT_TRUE(text.find(element) != std::string::npos || text.find(address) != std::string::npos)
                << file << " has no port " << from;
            replaceAll(text, element, "<port>" + std::to_string(to) + "</port>");
            replaceAll(text, address, "127.0.0.1:" + std::to_string(to));
        }
        writeFile(file, text);
    }

    // Runs the commands of a guide page's example block (or of a Makefile recipe) in the checkout, as a
    // station engineer would from the top folder, and returns the -c argument of its server command.
    // Left to the test, on ports and files it chose: the server itself, commands sent to the background
    // (`&`: a second server, Redis, an encoder), encoders (icecast:// URLs) of audio the engineer brings,
    // and files written outside the top folder (/tmp/...).
    std::string runGuide(const std::vector<std::string>& lines, const std::string& binary = "build/src/tavlocast") {
        const std::vector<std::string> commands = commandsOf(lines);
        EXPECT_FALSE(commands.empty());
        std::string config;
        for (const std::string& command : commands) {
            if (command.ends_with("&") || command.find("icecast://") != std::string::npos ||
                command.find("/tmp/") != std::string::npos) {
                continue;
            }
            // The first server command is the one the test runs; later ones show variants (under taskset).
            if (command.find(binary) != std::string::npos) {
                if (config.empty() && command.starts_with(binary + " -c ")) {
                    config = command.substr(binary.size() + 4);
                }
                continue;
            }
            run(command);
        }
        EXPECT_FALSE(config.empty()) << "no server command in the guide's block";
        EXPECT_EQ(std::string::npos, config.find(' ')) << config;
        return config;
    }

    // The example block of a guide page: the lines after "## Example: `FILE`".
    std::vector<std::string> guideBlock(const std::string& page, const std::string& file) {
        const std::string text = readFile(sourceDir / "docs" / page);
        std::vector<std::string> block = blockAfter(text, "## Example: `" + file + "`", "    ");
        // A shell loop spans several lines: run it as one command.
        std::vector<std::string> joined;
        for (std::size_t i = 0; i < block.size(); ++i) {
            if (block[i].starts_with("for ")) {
                std::string loop = block[i];
                while (i + 1 < block.size() && !block[i].starts_with("done")) {
                    loop += "\n" + block[++i];
                }
                joined.push_back(loop);
            } else {
                joined.push_back(block[i]);
            }
        }
        EXPECT_FALSE(joined.empty()) << page;
        return joined;
    }

    // Runs one shell command in the checkout and expects it to succeed.
    void run(const std::string& command) {
        ChildProcess& shell = spawn("guide-" + std::to_string(++fetches), "env", {"-C", top.string(), "bash", "-c", command});
        EXPECT_EQ(0, shell.wait(120s)) << command << "\n" << shell.stderrText();
    }

    // The server started from the checkout on a configuration path relative to it, as the guide runs it.
    std::unique_ptr<RunningServer> startFromCheckout(const std::string& config, int port, const TempTree& outputs) {
        return std::make_unique<RunningServer>(outputs, fs::path(config), port,
                                               std::vector<std::string>{"env", "-C", top.string()});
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

    // An encoder of a sine tone at four times real time.
    void encode(const std::string& url, int seconds) {
        spawn("encoder-" + std::to_string(++fetches), "ffmpeg",
              {"-nostdin", "-v", "error", "-readrate", "4", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=" + std::to_string(seconds), "-c:a", "libmp3lame", "-b:a", "128k",
               "-content_type", "audio/mpeg", "-f", "mp3", url});
    }

    std::string errorLines() const {
        std::string lines;
        const std::string log = readFile(top / "log" / "error.log");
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

    const fs::path top = tree.root() / "checkout";
    int fetches = 0;
};

TEST_F(ExamplesTest, EveryShippedConfigurationPassesTheCheck) {
    std::vector<std::string> files = {"conf/tavlocast.xml"};
    for (const auto& entry : fs::directory_iterator(top / "conf" / "examples")) {
        if (entry.path().extension() == ".xml") {
            files.push_back("conf/examples/" + entry.path().filename().string());
        }
    }
    ASSERT_GE(files.size(), 8U);
    const bool xmllint = haveTool("xmllint");
    for (const auto& file : files) {
        // From the top folder, as the guide checks a file.
        ChildProcess& check = spawn("check-" + std::to_string(++fetches), "env",
                                    {"-C", top.string(), tavlocastBinary(), "-c", file, "-t"});
        EXPECT_EQ(0, check.wait(30s)) << file << "\n" << check.stdoutText() << check.stderrText();
        EXPECT_THAT(check.stdoutText() + check.stderrText(), HasSubstr("Configuration file syntax is OK")) << file;
        // Well-formed for other XML tools too (a "--" inside a comment is not).
        if (xmllint) {
            ChildProcess& lint = spawn("lint-" + std::to_string(++fetches), "env",
                                       {"-C", top.string(), "xmllint", "--noout", file});
            EXPECT_EQ(0, lint.wait(30s)) << file << "\n" << lint.stderrText();
        }
    }
}

// make run's configuration: the tone plays, as a stream and as HLS, the status page answers, and the start
// logs no error.
TEST_F(ExamplesTest, TheBundledConfigurationPlaysTheToneWithStatusAndHLS) {
    const std::vector<std::string> recipe = blockAfter(readFile(sourceDir / "Makefile"), "run:", "\t");
    const std::string config = runGuide(recipe, "$(BUILD_DIR)/src/tavlocast");
    ASSERT_EQ("conf/tavlocast.xml", config);
    choosePorts(top / config, {{8000, port}});
    const auto server = startFromCheckout(config, port, tree);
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
    server->process().stop(SIGTERM);
}

TEST_F(ExamplesTest, TheStationHandsListenersDownItsFallbackChain) {
    const std::string config = runGuide(guideBlock("encoders-and-players.md", "conf/examples/station.xml"));
    choosePorts(top / config, {{8000, port}});
    const auto server = startFromCheckout(config, port, tree);
    // Neither /live nor /backup has an encoder: the listener lands on the looped file.
    EXPECT_TRUE(decodes("http://127.0.0.1:" + std::to_string(port) + "/live", 3));
    EXPECT_EQ("", errorLines());
    EXPECT_EQ(0, server->stop());
}

TEST_F(ExamplesTest, TheHLSStationListsSegmentsThatDecode) {
    const std::string config = runGuide(guideBlock("hls.md", "conf/examples/hls-station.xml"));
    choosePorts(top / config, {{8000, port}});
    const auto server = startFromCheckout(config, port, tree);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Sent at four times real time, so that the 6-second segments fill sooner.
    encode("icecast://source:change-me-source@127.0.0.1:" + std::to_string(port) + "/live", 40);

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
    EXPECT_EQ("", errorLines());
    // The HLS player stays a listener for most of a minute, which a soft stop would wait for.
    server->process().stop(SIGTERM);
}

TEST_F(ExamplesTest, TheEdgeRelaysItsOrigin) {
    const std::string config = runGuide(guideBlock("relays-and-edges.md", "conf/examples/relay-edge.xml"));
    // The origin as the page makes it: the HLS example with its port changed, run from the same folder,
    // and an encoder on its /live.
    TempTree originOutputs;
    const int originPort = freePort();
    const fs::path originConfig = originOutputs.root() / "origin.xml";
    fs::copy_file(top / "conf" / "examples" / "hls-station.xml", originConfig);
    choosePorts(originConfig, {{8000, originPort}});
    const auto origin = startFromCheckout(originConfig.string(), originPort, originOutputs);
    encode("icecast://source:change-me-source@127.0.0.1:" + std::to_string(originPort) + "/live", 120);

    choosePorts(top / config, {{8000, port}, {8100, originPort}});
    const auto edge = startFromCheckout(config, port, tree);
    EXPECT_TRUE(waitUntil([&] { return decodes("http://127.0.0.1:" + std::to_string(port) + "/live", 3); }, 30s, 1s));
    // The on-demand mount has nothing upstream; its listeners fall back to /live.
    EXPECT_TRUE(decodes("http://127.0.0.1:" + std::to_string(port) + "/night", 2));
    EXPECT_EQ(0, edge->stop());
    origin->process().stop(SIGTERM);
}

// Pins pre-rolls under a relative web root: the example names its pre-roll below "./webroot", which was
// refused as outside the root.
TEST_F(ExamplesTest, TheAdvertStationPlaysThePrerollFirst) {
    const std::string config = runGuide(guideBlock("adverts-and-manage-api.md", "conf/examples/webhooks-adverts.xml"));
    choosePorts(top / config, {{8000, port}});
    const auto server = startFromCheckout(config, port, tree);

    const std::string advert = readFile(top / "webroot" / "ads" / "preroll.mp3");
    ASSERT_GT(advert.size(), 16384U);
    const std::string heard = fetch("http://127.0.0.1:" + std::to_string(port) + "/tone.mp3", 3);
    // A stretch of the advert's audio from its middle comes before the advert's length has been heard.
    const std::string middle = advert.substr(advert.size() / 2, 4096);
    const auto at = heard.find(middle);
    ASSERT_NE(std::string::npos, at) << heard.size() << " bytes heard";
    EXPECT_LT(at, advert.size());
    EXPECT_THAT(readFile(top / "log" / "error.log"), Not(HasSubstr("Pre-roll")));
    EXPECT_EQ(0, server->stop());
}

TEST_F(ExamplesTest, TheTLSServerPresentsEachHostItsOwnCertificate) {
    const std::string config = runGuide(guideBlock("security-and-tls.md", "conf/examples/tls-sni.xml"));
    const int tlsPort = freePort();
    choosePorts(top / config, {{8000, port}, {8443, tlsPort}});
    const auto server = startFromCheckout(config, port, tree);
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
    EXPECT_EQ(0, server->stop());
}

TEST_F(ExamplesTest, TheMonitoredServerAnswersStatusHealthAndCountsInRedis) {
    if (!haveTool("redis-server") || !haveTool("redis-cli")) {
        GTEST_SKIP() << "redis-server and redis-cli are needed";
    }
    const std::string config = runGuide(guideBlock("status-and-monitoring.md", "conf/examples/monitoring.xml"));
    // Redis as the page starts it, on a port of the test's.
    const int redisPort = freePort();
    spawn("redis", "redis-server",
          {"--port", std::to_string(redisPort), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"});
    choosePorts(top / config, {{8000, port}, {6379, redisPort}});
    const auto server = startFromCheckout(config, port, tree);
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
    EXPECT_EQ(0, server->stop());
}

TEST_F(ExamplesTest, TheTunedServerAnswersWithItsHeaderAndAlias) {
    const std::string config = runGuide(guideBlock("tuning-and-limits.md", "conf/examples/tuning.xml"));
    choosePorts(top / config, {{8000, port}});
    const auto server = startFromCheckout(config, port, tree);
    const fs::path head = tree.root() / "tuned-head";
    const std::string body = fetch("http://127.0.0.1:" + std::to_string(port) + "/", 5, {"-D", head.string()});
    EXPECT_EQ(readFile(top / "webroot" / "index.html"), body);
    EXPECT_THAT(readFile(head), HasSubstr("X-Station: Example FM"));
    EXPECT_EQ("", errorLines());
    EXPECT_EQ(0, server->stop());
}

} // namespace
