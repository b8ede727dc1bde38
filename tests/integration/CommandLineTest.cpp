// The command-line modes of the real tavlocast binary: version, help, option errors, the configuration
// test (also in the background) and the password hash. Every one of them ends by itself.

#include <sys/stat.h>

#include <cctype>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hashing.h"
#include "support/ServerFixture.h"

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;
using ::testing::Not;

const std::regex bannerPattern(R"(^Tavlocast 1\.0\.8alpha18 \(Build: [0-9a-f]{40}\)\n)");
// Diagnostics logged before the configuration has set up logging carry the console pattern.
const std::regex consoleErrorLine(R"(\[\d{2}:\d{2}:\d{2} [+-]\d{2}:?\d{2}\] \S.*)");
const char* const syntaxOk = "Configuration file syntax is OK";

std::string afterBanner(const std::string& out) {
    const auto end = out.find('\n');
    return end == std::string::npos ? std::string() : out.substr(end + 1);
}

bool isHex40(const std::string& text) {
    if (text.size() != 40) {
        return false;
    }
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) {
            return false;
        }
    }
    return true;
}

// Collapses every run of white space into one blank, so that wrapped help lines compare as one.
std::string normalizeSpace(const std::string& text) {
    std::string result;
    bool blank = false;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            blank = true;
            continue;
        }
        if (blank && !result.empty()) {
            result += ' ';
        }
        blank = false;
        result += c;
    }
    return result;
}

class CommandLineTest : public ServerFixture {
protected:
    // The commit of the source tree, or nothing when git or the repository is not at hand.
    std::optional<std::string> sourceCommitHash() const {
        try {
            ChildProcess git(tree.root(), "git", "git",
                             {"-c", "safe.directory=*", "-C", TAVL_SOURCE_DIR, "rev-parse", "HEAD"});
            if (git.wait(30s) != 0) {
                return std::nullopt;
            }
            std::string hash = git.stdoutText();
            while (!hash.empty() && std::isspace(static_cast<unsigned char>(hash.back()))) {
                hash.pop_back();
            }
            return isHex40(hash) ? std::optional<std::string>(hash) : std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    std::string stationConfig(int port) const {
        const std::string root = xmlEscape(tree.root().string());
        const std::string logdir = xmlEscape(tree.log().string());
        const std::string webroot = xmlEscape(tree.webroot().string());
        return R"(<!-- Station configuration in the Icecast 2.4 layout -->
<icecast>
    <location>Studio 2, Riverside</location>
    <admin>engineering@radio.example</admin>

    <limits>
        <clients>250</clients>
        <sources>4</sources>
        <queue-size>524288</queue-size>
        <client-timeout>30</client-timeout>
        <header-timeout>15</header-timeout>
        <source-timeout>10</source-timeout>
        <!-- Listeners start with this much of the stream at once -->
        <burst-on-connect>1</burst-on-connect>
        <burst-size>65535</burst-size>
    </limits>

    <authentication>
        <source-password>src-7Hq2vX</source-password>
        <relay-password>rly-P4m8zK</relay-password>
        <admin-user>admin</admin-user>
        <admin-password>adm-c9W3nT</admin-password>
    </authentication>

    <hostname>stream.radio.example</hostname>

    <listen-socket>
        <port>)" + std::to_string(port) +
               R"(</port>
        <bind-address>127.0.0.1</bind-address>
    </listen-socket>

    <http-headers>
        <header name="Access-Control-Allow-Origin" value="*" />
        <header name="X-Station" value="Riverside FM" />
    </http-headers>

    <mount type="normal">
        <mount-name>/live.mp3</mount-name>
        <username>source</username>
        <password>live-9dLr2</password>
        <max-listeners>200</max-listeners>
        <max-listener-duration>3600</max-listener-duration>
        <fallback-mount>/fallback.mp3</fallback-mount>
        <fallback-override>1</fallback-override>
        <hidden>0</hidden>
        <public>1</public>
        <stream-name>Riverside FM</stream-name>
        <genre>Various</genre>
        <authentication type="url">
            <option name="mount_add" value="http://127.0.0.1:9/auth/mount_add" />
            <option name="mount_remove" value="http://127.0.0.1:9/auth/mount_remove" />
            <option name="listener_add" value="http://127.0.0.1:9/auth/listener_add" />
            <option name="listener_remove" value="http://127.0.0.1:9/auth/listener_remove" />
            <option name="auth_header" value="icecast-auth-user: 1" />
            <option name="timelimit_header" value="icecast-auth-timelimit:" />
        </authentication>
    </mount>

    <mount type="normal">
        <mount-name>/live.ogg</mount-name>
        <fallback-mount>/fallback.mp3</fallback-mount>
        <authentication type="url">
            <option name="stream_auth" value="http://127.0.0.1:9/auth/stream" />
            <option name="listener_add" value="http://127.0.0.1:9/auth/listener_add" />
            <option name="headers" value="User-Agent,Referer" />
            <option name="header_prefix" value="icecast-" />
        </authentication>
    </mount>

    <mount type="normal">
        <mount-name>/fallback.mp3</mount-name>
        <hidden>1</hidden>
    </mount>

    <relay>
        <server>127.0.0.1</server>
        <port>8001</port>
        <mount>/upstream.mp3</mount>
        <local-mount>/relayed.mp3</local-mount>
        <on-demand>1</on-demand>
        <relay-shoutcast-metadata>1</relay-shoutcast-metadata>
    </relay>

    <fileserve>1</fileserve>

    <paths>
        <basedir>)" + root +
               R"(</basedir>
        <logdir>)" + logdir +
               R"(</logdir>
        <webroot>)" + webroot +
               R"(</webroot>
        <adminroot>)" + root +
               R"(/admin</adminroot>
        <alias source="/" destination="/status.xsl" />
        <alias source="/listen" dest="/live.mp3" />
    </paths>

    <logging>
        <accesslog>station-access.log</accesslog>
        <errorlog>station-error.log</errorlog>
        <loglevel>3</loglevel> <!-- 4 Debug, 3 Info, 2 Warn, 1 Error -->
        <logsize>10000</logsize>
    </logging>

    <security>
        <chroot>0</chroot>
    </security>
</icecast>
)";
    }
};

TEST_F(CommandLineTest, VersionPrintsOnlyTheBannerWithTheCommitHash) {
    const RunResult run = runTavlocast({"--version"});

    EXPECT_EQ(run.status, 0);
    if (const auto hash = sourceCommitHash()) {
        EXPECT_EQ(run.out, "Tavlocast 1.0.8alpha18 (Build: " + *hash + ")\n");
    } else {
        EXPECT_TRUE(std::regex_match(run.out, bannerPattern)) << run.out;
    }
}

TEST_F(CommandLineTest, NoArgumentsAsksForAConfigFile) {
    const RunResult run = runTavlocast({});

    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(std::regex_match(run.out, bannerPattern)) << run.out;
    EXPECT_THAT(run.err, HasSubstr("No config file specified. Run with --help for more information.\n"));
}

TEST_F(CommandLineTest, HelpListsEveryOptionAndSucceeds) {
    struct Option {
        const char* names; // as the help text shows them
        const char* description;
    };
    const std::vector<Option> options = {
        {"-h [ --help ]", "Produce help message"},
        {"-c [ --icecast-config ] arg", "Load Icecast2 config"},
        {"-v [ --version ]", "Print version information"},
        {"-b [ --background ]", "Run in the background (daemonize)"},
        {"-t [ --test ]", "Test configuration and exit"},
        {"--bench arg", "Benchmark a URL"},
        {"--benchbind arg", "Bind to client IP while benchmarking"},
        {"--benchconc arg", "Number of concurrent HTTP requests to scale up to"},
        {"--hashpassword", "Prompt to generate a password hash which can be used in your config file"},
    };
    struct Row {
        const char* label;
        std::vector<std::string> args;
    };
    const std::vector<Row> rows = {
        {"long form", {"--help"}},
        {"short form", {"-h"}},
        {"with version", {"--version", "--help"}},
        {"with test and no config", {"-t", "-h"}},
        {"with hashpassword", {"--hashpassword", "--help"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const RunResult run = runTavlocast(row.args);

        // Asking for help is not a failure: scripts and packaging run it and check the status.
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(std::regex_search(run.out, bannerPattern)) << run.out;
        EXPECT_THAT(run.err, Not(HasSubstr("No config file specified")));
        const std::string help = normalizeSpace(afterBanner(run.out));
        ASSERT_EQ(help.rfind("Allowed options:", 0), 0u) << run.out;
        // In the declared order, each name followed by its own description.
        std::size_t position = 0;
        for (const auto& option : options) {
            const std::string entry = std::string(option.names) + " " + option.description;
            const auto found = help.find(entry, position);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << entry << "\n" << run.out;
            if (found != std::string::npos) {
                position = found + entry.size();
            }
        }
        EXPECT_THAT(help, Not(HasSubstr("Enter password")));
    }
}

TEST_F(CommandLineTest, BadOptionOrValueFailsWithAnErrorLine) {
    struct Row {
        const char* label;
        std::vector<std::string> args;
        const char* mentioned; // a text the error line names, or "" when its wording is the library's
        bool hint = true;      // followed by the pointer to --help
    };
    const std::vector<Row> rows = {
        {"unknown long option", {"--bogus"}, "--bogus"},
        {"unknown short option", {"-x"}, "-x"},
        {"benchconc not a number", {"--benchconc", "abc"}, "abc"},
        {"config option without its value", {"-c"}, "icecast-config"},
        {"bench without benchconc", {"--bench", "http://127.0.0.1:1/"}, "", false},
        {"bench without benchconc wins over hashpassword", {"--hashpassword", "--bench", "http://127.0.0.1:1/"},
         "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const RunResult run = runTavlocast(row.args);

        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(std::regex_search(run.out, bannerPattern)) << run.out;
        const std::string rest = afterBanner(run.out);
        std::smatch line;
        ASSERT_TRUE(std::regex_search(rest, line, consoleErrorLine)) << run.out;
        EXPECT_THAT(line.str(), HasSubstr(row.mentioned));
        EXPECT_EQ(row.hint, rest.find("Run with --help for the options.") != std::string::npos) << run.out;
        EXPECT_THAT(run.out, Not(HasSubstr("Enter password")));
    }
}

TEST_F(CommandLineTest, ConfigTestAcceptsMinimalFile) {
    const auto config = ConfigBuilder(tree).write();

    const RunResult run = runTavlocast({"-c", config.string(), "-t"});

    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(std::regex_search(run.out, bannerPattern)) << run.out;
    EXPECT_THAT(run.out, HasSubstr(std::string(syntaxOk) + "\n"));
    EXPECT_TRUE(std::filesystem::exists(tree.log() / "error.log"));
    EXPECT_THAT(readFile(tree.log() / "error.log"), HasSubstr(syntaxOk));
}

TEST_F(CommandLineTest, ConfigTestAcceptsIcecastStationFile) {
    const auto config = tree.conf() / "icecast.xml";
    writeFile(config, stationConfig(port));

    const RunResult run = runTavlocast({"--icecast-config", config.string(), "--test"});

    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr(syntaxOk));
    // The logging section names the files.
    EXPECT_THAT(readFile(tree.log() / "station-error.log"), HasSubstr(syntaxOk));
    EXPECT_TRUE(std::filesystem::exists(tree.log() / "station-access.log"));
    EXPECT_FALSE(std::filesystem::exists(tree.log() / "error.log"));
}

TEST_F(CommandLineTest, ConfigTestRejectsBrokenFiles) {
    struct Row {
        const char* label;
        std::optional<std::string> content; // nothing: the file does not exist
        std::string mentioned;
        bool startUpToo = false; // start-up without -t refuses the file as well
    };
    const auto config = tree.conf() / "tavlocast.xml";
    const std::string at = config.string();
    const std::vector<Row> rows = {
        {"not well-formed", "<icecast>\n    <limits>\n</icecast>\n", config.string()},
        // Files that xmllint refuses and the reader alone took: each fails with its file and line.
        {"mismatched end tag", "<icecast>\n    <limits>\n        <clients>5</client>\n    </limits>\n</icecast>\n",
         at + "(3): ", true},
        {"bare ampersand", "<icecast>\n    <location>Rock & Roll</location>\n</icecast>\n", at + "(2): ", true},
        {"second root element", "<icecast>\n</icecast>\n<icecast>\n</icecast>\n", at + "(3): ", true},
        {"trailing text", "<icecast>\n</icecast>\ntrailing words\n", at + "(3): ", true},
        // Without an icecast root the log directory is the built-in default, outside the temp tree.
        {"root is not icecast", "<shoutcast>\n    <hostname>127.0.0.1</hostname>\n</shoutcast>\n", "icecast"},
        {"missing file", std::nullopt, config.string()},
        {"listen port above 65535", ConfigBuilder(tree).listenSocket(70000).text(), ""},
        {"listen port 0", ConfigBuilder(tree).listenSocket(0).text(), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::filesystem::remove(config);
        std::filesystem::remove(tree.log() / "error.log");
        if (row.content) {
            writeFile(config, *row.content);
        }

        const RunResult run = runTavlocast({"-c", config.string(), "-t"});

        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(afterBanner(run.out), HasSubstr(row.mentioned));
        EXPECT_THAT(run.out, Not(HasSubstr(syntaxOk)));
        EXPECT_THAT(readFile(tree.log() / "error.log"), Not(HasSubstr(syntaxOk)));
        if (row.startUpToo) {
            const RunResult started = runTavlocast({"-c", config.string()});
            EXPECT_EQ(started.status, 1);
            EXPECT_THAT(afterBanner(started.out), HasSubstr(row.mentioned));
            EXPECT_THAT(started.out, Not(HasSubstr("starting.")));
        }
    }
}

// The check used to pass a mount whose authentication type is not supported, which then served everyone.
TEST_F(CommandLineTest, ConfigTestNamesMountsWithAnUnsupportedAuthenticationType) {
    const auto config = ConfigBuilder(tree)
                            .extra("<mount type=\"normal\"><mount-name>/members</mount-name>"
                                   "<authentication type=\"htpasswd\"><option name=\"filename\" value=\"x\"/>"
                                   "</authentication></mount>"
                                   "<mount type=\"normal\"><mount-name>/hooked</mount-name>"
                                   "<authentication type=\"url\"><option name=\"listener_add\" "
                                   "value=\"http://127.0.0.1:1/add\"/></authentication></mount>")
                            .write();

    const RunResult run = runTavlocast({"-c", config.string(), "-t"});

    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_THAT(afterBanner(run.out), HasSubstr("Mount /members: authentication type \"htpasswd\" is not supported"));
    EXPECT_THAT(run.out, Not(HasSubstr("/hooked")));
    EXPECT_THAT(run.out, Not(HasSubstr(syntaxOk)));
    EXPECT_THAT(readFile(tree.log() / "error.log"), HasSubstr("Mount /members: authentication type \"htpasswd\""));
}

TEST_F(CommandLineTest, BadTestTimingsFailTheStartWithTheReason) {
    const auto config = ConfigBuilder(tree).write();
    const struct {
        const char* label;
        const char* text;
        const char* reason;
    } rows[] = {
        {"unknown name", "hls_expiry_ms=3000", "unknown timing 'hls_expiry_ms'"},
        {"over ten times the default", "sse_keepalive_ms=250001", "timing sse_keepalive_ms must be a whole number"},
        {"not a number", "tls_handshake_ms=fast", "timing tls_handshake_ms must be a whole number"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        SpawnOptions options;
        options.env.emplace_back("TAVL_TEST_TIMINGS", row.text);
        const RunResult run = runTavlocast({"-c", config.string()}, 30s, options);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_THAT(run.out, HasSubstr(std::string("TAVL_TEST_TIMINGS: ") + row.reason)) << run.out;
        EXPECT_THAT(run.out, Not(HasSubstr("Running with")));
    }
}

TEST_F(CommandLineTest, HashPasswordPrintsHashThatVerifies) {
    SpawnOptions options;
    options.stdinText = "secret\n";

    const RunResult run = runTavlocast({"--hashpassword"}, 60s, options);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::regex_search(run.out, bannerPattern)) << run.out;
    const std::regex expected(
        R"(Enter password: \*{6}\nHash: (pbkdf2_sha256\$390000\$[a-zA-Z0-9]{22}\$[A-Za-z0-9+/]{43}=)\n)");
    const std::string prompted = afterBanner(run.out);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(prompted, match, expected)) << run.out;
    const std::string hash = match[1].str();
    EXPECT_EQ(hash.size(), 88u);
    EXPECT_TRUE(verifyPassword("secret", hash));
    EXPECT_FALSE(verifyPassword("wrong", hash));
}

TEST_F(CommandLineTest, HashPasswordAtEndOfInputHashesEmptyPassword) {
    SpawnOptions options;
    options.stdinText = "";

    const RunResult run = runTavlocast({"--hashpassword"}, 60s, options);

    EXPECT_EQ(run.status, 0) << run.err;
    const std::regex expected(R"(Enter password: \nHash: (pbkdf2_sha256\$390000\$[a-zA-Z0-9]{22}\$\S{44})\n)");
    const std::string prompted = afterBanner(run.out);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(prompted, match, expected)) << run.out;
    EXPECT_TRUE(verifyPassword("", match[1].str()));
}

TEST_F(CommandLineTest, BackgroundConfigTestLogsToFile) {
    const auto config = ConfigBuilder(tree).write();
    const auto errorLog = tree.log() / "error.log";

    ChildProcess first(tree.root(), "background", tavlocastBinary(), {"-b", "-c", config.string(), "-t"});

    EXPECT_EQ(first.wait(30s), 0);
    EXPECT_THAT(first.stdoutText(), HasSubstr("Running in background\n"));
    ASSERT_TRUE(waitUntil([&] { return readFile(errorLog).find(syntaxOk) != std::string::npos; }, 10s))
        << "error log: " << readFile(errorLog);
    // The daemon's console output goes to /dev/null, not to the starter's output.
    EXPECT_THAT(first.stdoutText(), Not(HasSubstr(syntaxOk)));
    // Files the daemon creates are closed to other users.
    struct stat info {};
    ASSERT_EQ(::stat(errorLog.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 027, 0u) << std::oct << info.st_mode;
}

} // namespace
