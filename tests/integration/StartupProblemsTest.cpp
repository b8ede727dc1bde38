// What an operator sees when a start goes wrong, tried as a station would: the server run as an
// unprivileged user over files it may not read or folders it may not write, HLS playlists of mounts
// that cannot or do not segment, and the segment files a killed process left behind.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ServerFixture.h"
#include "support/Unprivileged.h"

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// A certificate and its key in two files of conf/, made by openssl.
bool makeCertificate(const TempTree& tree) {
    ChildProcess openssl(tree.root(), "openssl", "openssl",
                         {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                          "-days", "2", "-subj", "/CN=127.0.0.1", "-keyout", (tree.conf() / "key.pem").string(),
                          "-out", (tree.conf() / "cert.pem").string()});
    return openssl.wait(30s) == 0;
}

// Five seconds of tone as webroot/tone.mp3.
bool makeTone(const TempTree& tree) {
    ChildProcess ffmpeg(tree.root(), "tone", "ffmpeg",
                        {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=44100", "-t", "5", "-ac", "2", "-c:a", "libmp3lame", "-b:a",
                         "128k", (tree.webroot() / "tone.mp3").string()});
    return ffmpeg.wait(30s) == 0;
}

std::string toneMount(const std::string& name, bool hls) {
    return "<mount type=\"file\"><mount-name>" + name +
           "</mount-name><type>audio/mpeg</type><bitrate>128</bitrate><channels>2</channels>"
           "<samplerate>44100</samplerate>" +
           (hls ? "<hls><enabled>1</enabled><segment-size>8kb</segment-size></hls>" : "") + "</mount>";
}

std::string liveMountXml(bool hls) { return mountXml("/live", hls ? "<hls><enabled>1</enabled></hls>" : ""); }

// One start-up case: its files and configuration, whether it runs as nobody, and what it must show.
struct StartupCase {
    const char* label;
    bool unprivileged;
    // Makes the case's files and adds its sockets, paths and mounts to the configuration.
    std::function<void(TempTree&, ConfigBuilder&)> prepare;
    // Runs after the tree is given to nobody (permissions that must stay root's).
    std::function<void(TempTree&)> restrict;
    // For a start that must fail: the line both "-t" and the start print.
    std::function<std::string(const TempTree&)> refusal;
    // For a start that runs: the checks on the running server.
    std::function<void(TempTree&, RunningServer&)> check;
};

void addTLSSocket(TempTree& tree, ConfigBuilder& config) {
    EXPECT_TRUE(makeCertificate(tree));
    config.listenSocket(freePort(), "<tls>1</tls>")
        .paths("<ssl-certificate>" + (tree.conf() / "cert.pem").string() + "</ssl-certificate><ssl-private-key>" +
               (tree.conf() / "key.pem").string() + "</ssl-private-key>");
}

void makeUnreadable(const fs::path& path) {
    ASSERT_EQ(0, ::chown(path.c_str(), 0, 0));
    ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
}

// The files a killed segmenter leaves: a finished segment and the one it was writing.
void plantStaleSegments(const fs::path& folder) {
    fs::create_directories(folder);
    writeFile(folder / "segment_1797510973_7.mp3", std::string(4096, '\xff'));
    writeFile(folder / "segment_1797510973_8.mp3.tmp", std::string(95, '\0'));
}

std::string get(int port, const std::string& path) {
    return rawExchange(port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 5s);
}

TEST(StartupProblemsTest, EachStartUpProblemIsToldAndAnsweredAsAnOperatorExpects) {
    if (!haveTool("ffmpeg") || !haveTool("curl") || !haveTool("openssl")) {
        GTEST_SKIP() << "ffmpeg, curl and openssl are needed";
    }
    const std::vector<std::string> launcher = unprivilegedLauncher();
    const std::vector<StartupCase> cases = {
        // The start went on with a TLS port whose every handshake failed, and "-t" said the file was fine.
        {"unreadable certificate", true, addTLSSocket, [](TempTree& tree) { makeUnreadable(tree.conf() / "cert.pem"); },
         [](const TempTree& tree) {
             return "Cannot read the TLS certificate " + (tree.conf() / "cert.pem").string() + ": Permission denied";
         },
         nullptr},
        {"unreadable key", true, addTLSSocket, [](TempTree& tree) { makeUnreadable(tree.conf() / "key.pem"); },
         [](const TempTree& tree) {
             return "Cannot read the TLS private key " + (tree.conf() / "key.pem").string() + ": Permission denied";
         },
         nullptr},
        // The folder's failure named no mount and came at every cut, followed by a wrong cause, and the
        // master playlist answered 200 though no segment could ever be written.
        {"HLS folder not writable", true,
         [](TempTree& tree, ConfigBuilder& config) {
             EXPECT_TRUE(makeTone(tree));
             config.extra(toneMount("/tone.mp3", true));
         },
         [](TempTree& tree) {
             ASSERT_EQ(0, ::chown(tree.webroot().c_str(), 0, 0));
             ASSERT_EQ(0, ::chmod(tree.webroot().c_str(), 0755));
             ASSERT_EQ(0, ::chown((tree.webroot() / "hls").c_str(), 0, 0));
             ASSERT_EQ(0, ::chmod((tree.webroot() / "hls").c_str(), 0755));
         },
         nullptr,
         [](TempTree& tree, RunningServer& server) {
             const std::string line = "/tone.mp3: Error writing HLS file: cannot create the folder " +
                                      (tree.webroot() / "hls" / "tone.mp3").string() + ": Permission denied";
             ASSERT_TRUE(waitUntil([&] { return server.output().find(line) != std::string::npos; }, 10s))
                 << server.output();
             // Some eight cuts of 8 KB go by while a listener takes 64 KB of the loop past its first burst.
             const fs::path heard = tree.log() / "heard.mp3";
             const auto size = [&heard] {
                 std::error_code ignored;
                 const auto bytes = fs::file_size(heard, ignored);
                 return ignored ? std::uintmax_t{0} : bytes;
             };
             ChildProcess listener(tree.log(), "listener", "curl",
                                   {"-s", "--max-time", "30", "-o", heard.string(),
                                    "http://127.0.0.1:" + std::to_string(server.port()) + "/tone.mp3"});
             ASSERT_TRUE(waitUntil([&] { return size() > 0; }, 10s));
             const auto burst = size();
             ASSERT_TRUE(waitUntil([&] { return size() >= burst + 65536; }, 20s));
             EXPECT_EQ(1u, countOf(server.output(), "Error writing HLS file")) << server.output();
             EXPECT_THAT(server.output(), Not(HasSubstr("cannot create directories")));
             EXPECT_EQ("HTTP/1.1 404 Not Found", statusLineOf(get(server.port(), "/tone.mp3/hls.m3u8")));
             EXPECT_EQ("HTTP/1.1 404 Not Found", statusLineOf(get(server.port(), "/tone.mp3/hls.m3u8?lsid=41")));
         }},
        // A master playlist came back whose media playlist was a 404.
        {"mount without HLS", false,
         [](TempTree& tree, ConfigBuilder& config) {
             EXPECT_TRUE(makeTone(tree));
             config.extra(toneMount("/tone.mp3", false));
         },
         nullptr, nullptr,
         [](TempTree&, RunningServer& server) {
             EXPECT_EQ("HTTP/1.1 404 HLS is not enabled on this stream",
                       statusLineOf(get(server.port(), "/tone.mp3/hls.m3u8")));
         }},
        // A killed process's segments were served as live until an encoder came, and stayed for good on
        // a mount that no longer segments.
        {"stale segments, HLS still on", false,
         [](TempTree& tree, ConfigBuilder& config) {
             plantStaleSegments(tree.webroot() / "hls" / "live");
             config.extra(liveMountXml(true));
         },
         nullptr, nullptr,
         [](TempTree& tree, RunningServer& server) {
             EXPECT_THAT(server.output(), HasSubstr("Removed 2 HLS segment file(s) left by the previous run"));
             EXPECT_EQ("HTTP/1.1 404 Not Found",
                       statusLineOf(get(server.port(), "/hls/live/segment_1797510973_7.mp3")));
             EXPECT_TRUE(fs::is_directory(tree.webroot() / "hls" / "live"));
             EXPECT_TRUE(fs::is_empty(tree.webroot() / "hls" / "live"));
         }},
        {"stale segments, HLS turned off", false,
         [](TempTree& tree, ConfigBuilder& config) {
             plantStaleSegments(tree.webroot() / "hls" / "live");
             writeFile(tree.webroot() / "hls" / "operator-notes.txt", "kept");
             config.extra(liveMountXml(false));
         },
         nullptr, nullptr,
         [](TempTree& tree, RunningServer& server) {
             EXPECT_THAT(server.output(), HasSubstr("Removed 2 HLS segment file(s) left by the previous run"));
             EXPECT_EQ("HTTP/1.1 404 Not Found",
                       statusLineOf(get(server.port(), "/hls/live/segment_1797510973_7.mp3")));
             EXPECT_FALSE(fs::exists(tree.webroot() / "hls" / "live"));
             EXPECT_EQ("kept", readFile(tree.webroot() / "hls" / "operator-notes.txt"));
         }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        if (row.unprivileged && launcher.empty()) {
            std::cout << "[ SKIPPED ROW ] " << row.label << ": needs root and setpriv to run the server as nobody\n";
            continue;
        }
        TempTree tree;
        const int port = freePort();
        ConfigBuilder builder(tree);
        builder.listenSocket(port);
        row.prepare(tree, builder);
        const fs::path config = builder.write();
        if (row.unprivileged) {
            giveTreeTo(tree.root(), nobodyUser, nobodyGroup);
        }
        if (row.restrict) {
            row.restrict(tree);
        }
        if (row.refusal) {
            const std::string refusal = row.refusal(tree);
            for (const std::vector<std::string>& mode : {std::vector<std::string>{"-t"}, std::vector<std::string>{}}) {
                std::vector<std::string> args(launcher.begin() + 1, launcher.end());
                args.push_back(tavlocastBinary());
                args.insert(args.end(), {"-c", config.string()});
                args.insert(args.end(), mode.begin(), mode.end());
                ChildProcess run(tree.log(), mode.empty() ? "start" : "check", launcher.front(), args);
                const auto status = run.waitFor(20s);
                if (!status) {
                    ADD_FAILURE() << "still running: " << run.stdoutText();
                    continue;
                }
                EXPECT_EQ(1, *status) << run.stdoutText();
                EXPECT_THAT(run.stdoutText(), HasSubstr(refusal)) << (mode.empty() ? "start" : "-t");
                EXPECT_THAT(run.stdoutText(), Not(HasSubstr("syntax is OK")));
            }
            continue;
        }
        RunningServer server(tree, config, port, row.unprivileged ? launcher : std::vector<std::string>{});
        row.check(tree, server);
        EXPECT_EQ(0, server.stop());
    }
}

} // namespace
