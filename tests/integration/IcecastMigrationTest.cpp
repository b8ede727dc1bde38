// An Icecast station's own configuration file, started as it stands: mounts listed without their own
// credentials, the default mount without a name, the elements the server does not read named at load,
// and the templates folder a station's own web root leaves out. Peers: ffmpeg as encoder and player,
// curl.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ServerFixture.h"

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

class IcecastMigrationTest : public SoftStopServerFixture {
protected:
    std::size_t occurrences(const std::string& text) const { return countOf(server->output(), text); }

    // Feeds the mount with ffmpeg; true once a second ffmpeg has decoded audio from it, false when the
    // encoder is refused.
    bool feedAndPlay(const std::string& label, const std::string& mount, const std::string& user,
                     const std::string& password) {
        const std::size_t connects = occurrences(mount + ": Source connected");
        const std::size_t leaves = occurrences(mount + ": Source disconnected");
        ChildProcess& encoder = spawn(label + "-encoder", "ffmpeg", toneEncoderArgs(port, mount, 60, user + ":" + password, 330));
        waitUntil([&] { return occurrences(mount + ": Source connected") > connects || !encoder.running(); }, 20s);
        if (occurrences(mount + ": Source connected") == connects) {
            EXPECT_TRUE(waitUntil([&] { return !encoder.running(); }, 20s));
            EXPECT_THAT(encoder.stderrText(), HasSubstr("401"));
            return false;
        }
        ChildProcess player(tree.root(), label + "-player", "ffmpeg",
                            {"-hide_banner", "-nostdin", "-loglevel", "error", "-xerror", "-i", url(mount), "-t", "1",
                             "-f", "null", "-"});
        const bool played = player.wait(30s) == 0;
        encoder.stop();
        // The mount is free again before the next row feeds it.
        EXPECT_TRUE(waitUntil([&] { return occurrences(mount + ": Source disconnected") > leaves; }, 10s));
        return played;
    }

    struct Feed {
        const char* label;
        const char* mount;
        const char* user;
        const char* password;
        bool admitted;
    };

    void checkFeeds(const std::vector<Feed>& rows) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.label);
            EXPECT_EQ(row.admitted, feedAndPlay(row.label, row.mount, row.user, row.password)) << server->output();
        }
    }
};

// A mount listed to set a limit or a fallback used to refuse every encoder with 401, and a password without a
// user name matched only an empty user name.
TEST_F(IcecastMigrationTest, ListedMountsWithoutTheirOwnCredentialsTakeTheSourcePassword) {
    if (!haveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is needed";
    }
    startServer("<authentication><source-password>global-pw</source-password></authentication>"
                "<mount type=\"normal\"><mount-name>/limited</mount-name><max-listeners>5</max-listeners>"
                "<fallback-mount>/elsewhere</fallback-mount></mount>"
                "<mount type=\"normal\"><mount-name>/own</mount-name><password>own-pw</password></mount>");
    checkFeeds({
        {"no password: the global one", "/limited", "source", "global-pw", true},
        {"no password: a wrong one", "/limited", "source", "wrong", false},
        {"a password without a user name: user source", "/own", "source", "own-pw", true},
        {"a password without a user name: the global one", "/own", "source", "global-pw", false},
    });
}

// Icecast's <mount type="default"> without a mount-name used to stop the whole file from loading.
TEST_F(IcecastMigrationTest, DefaultMountWithoutANameCoversEveryUnlistedMount) {
    if (!haveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is needed";
    }
    startServer("<authentication><source-password>global-pw</source-password></authentication>"
                "<mount type=\"default\"><max-listeners>3</max-listeners></mount>"
                "<mount type=\"normal\"><mount-name>/listed</mount-name></mount>");
    checkFeeds({
        {"unlisted, the global password", "/unlisted", "source", "global-pw", true},
        {"unlisted, a wrong password", "/unlisted", "source", "wrong", false},
        {"listed without a password", "/listed", "source", "global-pw", true},
    });
}

// A file that uses Icecast's elements loaded in silence; each is now named with its line, by -t and at start.
TEST_F(IcecastMigrationTest, LoadNamesEveryIcecastElementItDoesNotReadWithItsLine) {
    // An Icecast station's file, its ports and paths moved into the temp tree.
    std::string icecast =
        "<icecast>\n"                                                                   // 1
        "    <location>Earth</location>\n"                                              // 2
        "    <admin>icemaster@localhost</admin>\n"                                      // 3
        "    <hostname>127.0.0.1</hostname>\n"                                          // 4
        "    <limits>\n"                                                                // 5
        "        <sources>2</sources>\n"                                                // 6
        "        <burst-on-connect>1</burst-on-connect>\n"                              // 7
        "        <threadpool>5</threadpool>\n"                                          // 8
        "        <workers>2</workers>\n"                                                // 9
        "    </limits>\n"                                                               // 10
        "    <authentication><source-password>hackme</source-password></authentication>\n" // 11
        "    <http-headers><header name=\"X-A\" value=\"1\"/></http-headers>\n"         // 12
        "    <master-server>127.0.0.1</master-server>\n"                                // 13
        "    <fileserve>1</fileserve>\n"                                                // 14
        "    <security><chroot>0</chroot>\n"                                            // 15
        "        <changeowner><user>icecast2</user><group>icecast</group></changeowner></security>\n" // 16
        "    <listen-socket><port>" + std::to_string(port) + "</port><bind-address>127.0.0.1</bind-address>\n" // 17
        "        <shoutcast-mount>/live</shoutcast-mount></listen-socket>\n"            // 18
        "    <paths>\n"                                                                 // 19
        "        <basedir>/usr/share/icecast2</basedir>\n"                              // 20
        "        <logdir>" + xmlEscape(tree.log().string()) + "</logdir>\n"             // 21
        "        <webroot>" + xmlEscape(tree.webroot().string()) + "</webroot>\n"       // 22
        "        <adcache>" + xmlEscape(tree.adcache().string()) + "</adcache>\n"       // 23
        "        <proxycache>" + xmlEscape(tree.proxycache().string()) + "</proxycache>\n" // 24
        "        <x-forwarded-for>127.0.0.1</x-forwarded-for>\n"                        // 25
        "        <alias source=\"/\" destination=\"/status.xsl\"/>\n"                  // 26
        "    </paths>\n"                                                                // 27
        "    <logging><loglevel>3</loglevel></logging>\n"                               // 28
        "    <mount type=\"normal\"><mount-name>/live</mount-name>\n"                    // 29
        "        <burst-size>65536</burst-size>\n"                                      // 30
        "        <authentication type=\"url\">\n"                                       // 31
        "            <option name=\"username\" value=\"hook\"/>\n"                      // 32
        "        </authentication></mount>\n"                                           // 33
        "</icecast>\n";
    const auto file = tree.conf() / "icecast.xml";
    writeFile(file, icecast);
    const std::string at = file.string();
    const std::vector<std::string> expected = {
        at + "(2): <location> is not read",
        at + "(3): <admin> is not read",
        at + "(6): <limits><sources> is not read",
        at + "(7): <limits><burst-on-connect> is not read",
        at + "(8): <limits><threadpool> is not read: set <limits><workers>",
        at + "(12): <http-headers> is not read: write each header as <custom-headers>",
        at + "(13): <master-server> is not read",
        at + "(14): <fileserve> is not read",
        at + "(18): <listen-socket><shoutcast-mount> is not read",
        at + "(20): <paths><basedir> is not read",
        at + "(25): <paths><x-forwarded-for> is not read: set <real-ip-header>",
        at + "(28): <logging><loglevel> is not read",
        at + "(30): <mount><burst-size> is not read",
        at + "(32): <mount><authentication> option \"username\" is not read",
        at + "(1): the status documents (/status-json.xsl, /status.xsl, /admin/stats, /admin/listmounts, "
             "/admin/listclients) are off and answer 404: set <emulation><icecast-status-page>1",
    };
    const auto countWarnings = [](const std::string& out) {
        std::size_t count = 0;
        for (std::size_t found = out.find("): "); found != std::string::npos; found = out.find("): ", found + 1)) {
            ++count;
        }
        return count;
    };

    const RunResult run = runTavlocast({"-c", file.string(), "-t"});
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_THAT(run.out, HasSubstr("Configuration file syntax is OK"));
    EXPECT_THAT(run.out, HasSubstr("15 warnings above"));
    for (const auto& line : expected) {
        EXPECT_THAT(run.out, HasSubstr(line)) << run.out;
    }
    EXPECT_EQ(expected.size(), countWarnings(run.out)) << run.out;

    // The start writes the same lines to the error log; a file the server reads fully writes none.
    server = std::make_unique<RunningServer>(tree, file, port);
    const std::string log = readFile(tree.log() / "error.log");
    for (const auto& line : expected) {
        EXPECT_THAT(log, HasSubstr(line));
    }
    const RunResult clean = runTavlocast(
        {"-c", ConfigBuilder(tree).extra("<emulation><icecast-status-page>1</icecast-status-page></emulation>").write().string(),
         "-t"});
    EXPECT_EQ(0, clean.status) << clean.out;
    EXPECT_EQ(0U, countWarnings(clean.out)) << clean.out;
    EXPECT_THAT(clean.out, Not(HasSubstr("warning")));
}

// A station's own web root (Debian's /usr/share/icecast2/web) has no templates folder beside it: the start used
// to say nothing, then error pages went out empty and /status.xsl answered 500 with a log line naming no path.
TEST_F(IcecastMigrationTest, StartNamesTheTemplatesFolderAndWhatItLacks) {
    if (!haveTool("curl")) {
        GTEST_SKIP() << "curl is needed";
    }
    const fs::path stationWeb = tree.root() / "icecast2" / "web";
    fs::create_directories(stationWeb);
    const std::string folder = (tree.root() / "icecast2" / "templates").string();
    struct Row {
        const char* label;
        bool makeFolder;
        std::string warning;
    };
    const std::vector<Row> rows = {
        {"no templates folder", false,
         "The templates folder " + folder + " (beside the web root " + stationWeb.string() + ") does not exist"},
        {"no status template", true, "Template " + folder + "/icecast-status.html is missing: /status.xsl answers 500"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        fs::remove_all(folder);
        if (row.makeFolder) {
            fs::create_directories(folder);
            for (const char* page : {"400.html", "401.html", "403_maxlisteners.html", "404.html", "503.html"}) {
                fs::copy_file(tree.templates() / page, fs::path(folder) / page);
            }
        }
        std::string xml = ConfigBuilder(tree).listenSocket(port)
                              .extra("<emulation><icecast-status-page>1</icecast-status-page></emulation>")
                              .text();
        const std::string ownRoot = "<webroot>" + tree.webroot().string() + "</webroot>";
        xml.replace(xml.find(ownRoot), ownRoot.size(), "<webroot>" + stationWeb.string() + "</webroot>");
        const auto file = tree.conf() / "station.xml";
        writeFile(file, xml);

        const RunResult check = runTavlocast({"-c", file.string(), "-t"});
        EXPECT_EQ(1, check.status) << check.out;
        EXPECT_THAT(check.out, HasSubstr(row.warning));
        EXPECT_THAT(check.out, HasSubstr("Configuration check failed: "));

        server = std::make_unique<RunningServer>(tree, file, port);
        EXPECT_THAT(server->output(), HasSubstr("Templates are read from " + folder));
        EXPECT_THAT(server->output(), HasSubstr(row.warning));
        ChildProcess curl(tree.root(), std::string("curl-") + (row.makeFolder ? "b" : "a"), "curl",
                          {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                           url("/status.xsl")});
        ASSERT_EQ(0, curl.wait(20s));
        EXPECT_EQ("500", curl.stdoutText());
        EXPECT_TRUE(waitUntil(
            [&] {
                return server->output().find("Error rendering icecast-status.html template: cannot read " + folder +
                                             "/icecast-status.html") != std::string::npos;
            },
            10s))
            << server->output();
        EXPECT_EQ(0, server->stop());
        server.reset();
    }
}

} // namespace
