// The configuration record: snapshots and their commits, the scoped override, and what the XML reader makes of each setting.

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ConfigValues.h"
#include "ServerConfig.h"
#include "StreamingException.h"
#include "logger.h"
#include "support/ConfigOverride.h"

namespace bfs = boost::filesystem;

namespace {

// True when the run holds a test of this file. The executable also holds other files' tests, some of which set
// logging up themselves.
bool runsATestOfThisFile() {
    const ::testing::UnitTest& unitTest = *::testing::UnitTest::GetInstance();
    for (int s = 0; s < unitTest.total_test_suite_count(); ++s) {
        const ::testing::TestSuite& suite = *unitTest.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const ::testing::TestInfo& info = *suite.GetTestInfo(t);
            if (info.should_run() && std::string_view(info.file()) == __FILE__) {
                return true;
            }
        }
    }
    return false;
}

// Logging is set up once per process; point it at a scratch folder before any load does.
class ScratchLogging : public ::testing::Environment {
public:
    void SetUp() override {
        if (!runsATestOfThisFile()) {
            return;
        }
        dir = bfs::temp_directory_path() / bfs::unique_path("tavl-config-%%%%%%");
        bfs::create_directories(dir);
        const std::string base = dir.string();
        initLogging(base + "/error.log", base + "/access.log", base + "/playlist.log", 1 << 20, 2, 1 << 20, 2,
                    1 << 20, 2);
    }
    void TearDown() override {
        if (!dir.empty()) {
            bfs::remove_all(dir);
        }
    }
    bfs::path dir;
};

const auto* const scratchLogging = ::testing::AddGlobalTestEnvironment(new ScratchLogging);

class ServerConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = bfs::temp_directory_path() / bfs::unique_path("tavl-conf-%%%%%%");
        bfs::create_directories(dir);
        unsetenv("HTTP_PROXY");
        unsetenv("NO_PROXY");
    }
    void TearDown() override {
        bfs::remove_all(dir);
        unsetenv("HTTP_PROXY");
        unsetenv("NO_PROXY");
    }

    std::string write(const std::string& xml) {
        const std::string path = (dir / bfs::unique_path("c-%%%%%%.xml")).string();
        std::ofstream(path) << xml;
        return path;
    }

    // Loads <icecast>body</icecast> into config.
    void load(ServerConfig& config, const std::string& body) { config.load(write("<icecast>" + body + "</icecast>")); }

    bfs::path dir;
};

TEST(ServerConfigSnapshotTest, NextReturnsTheSameSlotUntilCommitted) {
    const ServerConfig* current = getConfig();
    ServerConfig* next = &ConfigWriter::next();
    EXPECT_NE(current, next);
    EXPECT_EQ(next, &ConfigWriter::next());
    EXPECT_EQ(current, getConfig());
}

TEST(ServerConfigSnapshotTest, FiveCommitsReturnToTheStartingSlot) {
    const ServerConfig* start = getConfig();
    std::vector<const ServerConfig*> seen;
    for (int i = 0; i < 5; ++i) {
        const ServerConfig* next = &ConfigWriter::next();
        EXPECT_EQ(next, ConfigWriter::commit());
        EXPECT_EQ(next, getConfig());
        seen.push_back(next);
    }
    EXPECT_EQ(start, getConfig());
    for (size_t i = 0; i + 1 < seen.size(); ++i) {
        EXPECT_NE(seen[i], seen[i + 1]);
    }
}

TEST(ServerConfigSnapshotTest, DuplicateCopiesEverySettingAndSharesMountSettings) {
    ServerConfig original;
    original.hostname = "radio.example";
    original.bandwidthLimitMbps = 40;
    original.redisPort = 6380;
    original.listenSockets.push_back(ListenSocketConfig{"127.0.0.1", 8000, false, nullptr});
    original.mounts["/live"] = std::make_shared<MountConfig>();
    original.mounts["/live"]->fallbackMount = "/backup";
    original.mounts["/gone"] = nullptr;

    const auto copy = original.duplicate();
    EXPECT_EQ("radio.example", copy->hostname);
    EXPECT_EQ(40, copy->bandwidthLimitMbps.load());
    EXPECT_EQ(6380, copy->redisPort.load());
    ASSERT_EQ(1u, copy->listenSockets.size());
    EXPECT_EQ(original.mounts.at("/live"), copy->mounts.at("/live"));
    EXPECT_EQ(nullptr, copy->mounts.at("/gone"));

    copy->hostname = "other.example";
    copy->mounts.erase("/live");
    EXPECT_EQ("radio.example", original.hostname);
    EXPECT_TRUE(original.mounts.contains("/live"));
}

TEST(ConfigOverrideTest, ChangesTheCurrentRecordAndRestoresThePreviousOne) {
    const ServerConfig* before = getConfig();
    const std::string hostname = before->hostname;
    {
        tavl::test::ConfigOverride cfg([](ServerConfig& c) { c.hostname = "override.example"; });
        EXPECT_NE(before, getConfig());
        EXPECT_EQ("override.example", getConfig()->hostname);
        EXPECT_EQ(hostname, before->hostname) << "the previous record is left as it was";
    }
    EXPECT_EQ(before, getConfig());
}

TEST(ConfigOverrideTest, NestsAndAppliesFurtherChanges) {
    const ServerConfig* before = getConfig();
    {
        tavl::test::ConfigOverride outer([](ServerConfig& c) {
            c.hostname = "outer";
            c.mounts["/live"] = std::make_shared<MountConfig>();
        });
        const ServerConfig* outerRecord = getConfig();
        {
            tavl::test::ConfigOverride inner([](ServerConfig& c) {
                c.baseUrl = "https://inner.example";
                auto live = std::make_shared<MountConfig>(*c.mounts.at("/live"));
                live->maxListeners = 3;
                c.mounts["/live"] = live;
            });
            EXPECT_EQ("outer", getConfig()->hostname) << "an inner override starts from the outer one";
            EXPECT_EQ("https://inner.example", getConfig()->baseUrl);
            EXPECT_EQ(3, getConfig()->mounts.at("/live")->maxListeners);
        }
        EXPECT_EQ(outerRecord, getConfig());
        EXPECT_EQ(0, getConfig()->mounts.at("/live")->maxListeners);

        outer.apply([](ServerConfig& c) { c.maxClients = 7; });
        EXPECT_EQ("outer", getConfig()->hostname) << "a further change keeps the earlier ones";
        EXPECT_EQ(7, getConfig()->maxClients);
    }
    EXPECT_EQ(before, getConfig());
    EXPECT_FALSE(before->mounts.contains("/live"));
}

TEST(ServerConfigSnapshotTest, UnloadedSnapshotHasDefaultsAndNoMounts) {
    ServerConfig config;
    EXPECT_EQ(4096, config.maxHttpHeaderSize);
    EXPECT_EQ(1u, config.successThreshold);
    EXPECT_EQ(1u, config.failureThreshold);
    EXPECT_TRUE(config.prerollEnabled);
    EXPECT_TRUE(config.listenSockets.empty());
    EXPECT_THROW(config.getMountConfig("/any"), MountNotConfiguredException);
}

TEST_F(ServerConfigTest, EmptyRootLoadsEveryDefault) {
    ServerConfig config;
    load(config, "");
    EXPECT_EQ("/var/log/tavl/access.log", config.accessLogPath);
    EXPECT_EQ("/var/log/tavl/error.log", config.errorLogPath);
    EXPECT_EQ("/usr/share/tavl/webroot", config.webroot);
    EXPECT_EQ("/usr/share/tavl/adcache", config.adCachePath);
    EXPECT_EQ("/usr/share/tavl/proxycache", config.proxyCachePath);
    EXPECT_EQ("/etc/tavl/certs/fullchain.pem", config.sslCertificate);
    EXPECT_EQ(config.sslCertificate, config.sslPrivateKey);
    EXPECT_EQ(DEFAULT_CIPHER_LIST, config.sslAllowedCiphers);
    EXPECT_EQ(668u, config.sslAllowedCiphers.size());
    EXPECT_EQ(-1, config.workers);
    EXPECT_EQ(0, config.maxClients);
    EXPECT_EQ(4096, config.maxHttpHeaderSize);
    EXPECT_EQ(6379, config.redisPort.load());
    EXPECT_FALSE(config.hlsEnabled);
    EXPECT_TRUE(config.prerollEnabled);
    EXPECT_TRUE(config.inlineExtendedMetadata);
    EXPECT_FALSE(config.icecastStatusPage);
    EXPECT_EQ(8080, config.httpProxy.port);
    EXPECT_TRUE(config.httpProxy.host.empty());
    EXPECT_TRUE(config.mounts.empty());
    EXPECT_TRUE(config.listenSockets.empty());
    EXPECT_NE(std::chrono::system_clock::time_point{}, config.loadedAt);
}

TEST_F(ServerConfigTest, FlatKeysFollowTheirConversionKind) {
    struct Row {
        const char* label;
        const char* body;
        std::function<bool(const ServerConfig&)> check;
    };
    const std::vector<Row> rows = {
        {"flag 1 is on", "<hls><enabled>1</enabled></hls>", [](auto& c) { return c.hlsEnabled; }},
        {"flag true is off", "<hls><enabled>true</enabled></hls>", [](auto& c) { return !c.hlsEnabled; }},
        {"flag with blanks is off", "<hls><enabled> 1 </enabled></hls>", [](auto& c) { return !c.hlsEnabled; }},
        {"preroll other text is off", "<preroll>yes</preroll>", [](auto& c) { return !c.prerollEnabled; }},
        {"boolean true", "<emulation><icecast-status-page>true</icecast-status-page></emulation>",
         [](auto& c) { return c.icecastStatusPage; }},
        {"boolean 1 with blanks", "<emulation><icecast-status-page> 1 </icecast-status-page></emulation>",
         [](auto& c) { return c.icecastStatusPage; }},
        {"boolean word", "<emulation><icecast-status-page>yes</icecast-status-page></emulation>",
         [](auto& c) { return !c.icecastStatusPage; }},
        {"workers number", "<limits><workers>3</workers></limits>", [](auto& c) { return c.workers == 3; }},
        {"workers negative", "<limits><workers>-4</workers></limits>", [](auto& c) { return c.workers == -4; }},
        {"workers auto", "<limits><workers>auto</workers></limits>", [](auto& c) { return c.workers == -1; }},
        {"workers blank after", "<limits><workers>3 </workers></limits>", [](auto& c) { return c.workers == -1; }},
        {"workers empty", "<limits><workers></workers></limits>", [](auto& c) { return c.workers == -1; }},
        {"clients word", "<limits><clients>many</clients></limits>", [](auto& c) { return c.maxClients == 0; }},
        {"clients number", "<limits><clients>250</clients></limits>", [](auto& c) { return c.maxClients == 250; }},
        {"integer with blanks", "<limits><max-http-header-size>\n 8192 \n</max-http-header-size></limits>",
         [](auto& c) { return c.maxHttpHeaderSize == 8192; }},
        {"integer with trailing word", "<limits><max-http-header-size>8192x</max-http-header-size></limits>",
         [](auto& c) { return c.maxHttpHeaderSize == 4096; }},
        {"text keeps blanks", "<hostname> radio.example </hostname>",
         [](auto& c) { return c.hostname == " radio.example "; }},
        {"redis port out of 16 bits", "<redis><port>70000</port></redis>",
         [](auto& c) { return c.redisPort.load() == 6379; }},
        {"hls segment size", "<hls><segment-size>64KB</segment-size></hls>",
         [](auto& c) { return c.hlsSegmentSize == 65536; }},
        {"real-ip header lower-cased", "<real-ip-header>X-Real-IP</real-ip-header>",
         [](auto& c) { return c.realIpHeader == "x-real-ip"; }},
        {"newer log name wins", "<logging><accesslog>a.log</accesslog><access><filename>b.log</filename></access>"
                                "</logging><paths><logdir>/logs</logdir></paths>",
         [](auto& c) { return c.accessLogPath == "/logs/b.log"; }},
        {"older log name", "<logging><errorlog>e.log</errorlog></logging>",
         [](auto& c) { return c.errorLogPath == "/var/log/tavl/e.log"; }},
        {"second certificate form", "<paths><ssl_certificate>/b.pem</ssl_certificate></paths>",
         [](auto& c) { return c.sslCertificate == "/b.pem" && c.sslPrivateKey == "/b.pem"; }},
        {"third certificate form wins",
         "<paths><ssl-certificate>/a.pem</ssl-certificate><ssl_certificate>/b.pem</ssl_certificate>"
         "<tls-certificate>/c.pem</tls-certificate><ssl-private-key>/k.pem</ssl-private-key></paths>",
         [](auto& c) { return c.sslCertificate == "/c.pem" && c.sslPrivateKey == "/k.pem"; }},
        {"ciphers given", "<paths><ssl-allowed-ciphers>HIGH</ssl-allowed-ciphers></paths>",
         [](auto& c) { return c.sslAllowedCiphers == "HIGH"; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ServerConfig config;
        load(config, row.body);
        EXPECT_TRUE(row.check(config));
    }
}

TEST_F(ServerConfigTest, RelativeWebrootIsMadeAbsolute) {
    ServerConfig config;
    load(config, "<paths><webroot>web/root</webroot></paths>");
    EXPECT_EQ((bfs::current_path() / "web/root").string(), config.webroot);
}

TEST(ParseSizeWithUnitTest, UnitsInAnyCaseAndBadTexts) {
    struct Row {
        const char* text;
        int64_t expected;
    };
    const Row rows[] = {
        {"10MB", 10485760},   {"10mb", 10485760},    {"10485760", 10485760},
        {"10kB", 10240},      {"1tb", 1099511627776}, {"2gb", 2147483648},
        {"-1kb", -1024},      {"10 MB", 7},           {"", 7},
        {"ten", 7},           {"kb", 7},              {"1mbmb", 7},
        {"99999999999tb", 7},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.expected, parseSizeWithUnit(row.text, 7));
    }
}

TEST_F(ServerConfigTest, ProxyDefaultsComeFromTheEnvironment) {
    struct Row {
        const char* label;
        const char* httpProxy;
        const char* noProxy;
        const char* body;
        std::string host;
        uint16_t port;
        std::string user;
        std::string password;
        std::vector<std::string> noProxyList;
    };
    const std::vector<Row> rows = {
        {"unset", nullptr, nullptr, "", "", 8080, "", "", {""}},
        {"host and port", "http://proxy.local:3128", nullptr, "", "proxy.local", 3128, "", "", {""}},
        {"user information", "http://bob:s3cret@proxy.local:3128/", nullptr, "", "proxy.local", 3128, "bob",
         "s3cret", {""}},
        {"two colons give no user", "http://a:b:c@proxy.local:3128", nullptr, "", "proxy.local", 3128, "", "", {""}},
        {"no port keeps defaults", "http://proxy.local", nullptr, "", "", 8080, "", "", {""}},
        {"port out of int range", "http://proxy.local:99999999999", nullptr, "", "", 8080, "", "", {""}},
        {"not a uri", "::::", nullptr, "", "", 8080, "", "", {""}},
        {"file overrides", "http://proxy.local:3128", "a , b",
         "<http-proxy><port>9000</port><host>other</host><no-proxy>x,,y</no-proxy></http-proxy>", "other", 9000,
         "", "", {"x", "", "y"}},
        {"no-proxy from the environment", nullptr, " a , b ", "", "", 8080, "", "", {"a", "b"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        row.httpProxy ? setenv("HTTP_PROXY", row.httpProxy, 1) : unsetenv("HTTP_PROXY");
        row.noProxy ? setenv("NO_PROXY", row.noProxy, 1) : unsetenv("NO_PROXY");
        ServerConfig config;
        load(config, row.body);
        EXPECT_EQ(row.host, config.httpProxy.host);
        EXPECT_EQ(row.port, config.httpProxy.port);
        EXPECT_EQ(row.user, config.httpProxy.username);
        EXPECT_EQ(row.password, config.httpProxy.password);
        EXPECT_EQ(row.noProxyList, config.httpProxy.noProxy);
    }
}

TEST(ProxyConfigTest, NoProxyListMatchesWholeHostTextsOnly) {
    ProxyConfig proxy;
    proxy.setNoProxyList("localhost,\t.example.com ,10.0.0.1");
    EXPECT_EQ((std::vector<std::string>{"localhost", ".example.com", "10.0.0.1"}), proxy.noProxy);
    EXPECT_TRUE(proxy.isExcluded("localhost"));
    EXPECT_TRUE(proxy.isExcluded(".example.com"));
    EXPECT_FALSE(proxy.isExcluded("LOCALHOST"));
    EXPECT_FALSE(proxy.isExcluded("www.example.com"));
    EXPECT_FALSE(proxy.isExcluded("localhost:8080"));
    proxy.setNoProxyList("other");
    EXPECT_FALSE(proxy.isExcluded("localhost")) << "the list is replaced, not extended";
}

TEST_F(ServerConfigTest, FailedLoadsThrowAndAReloadThatFailsLeavesTheSnapshot) {
    const std::vector<std::pair<const char*, std::string>> failing = {
        {"not well-formed", "<icecast><hostname>x</icecast>"},
        {"no root element", "<server><hostname>x</hostname></server>"},
        {"mount without name", "<icecast><mount><password>p</password></mount></icecast>"},
        {"relay without local mount", "<icecast><relay><url>http://a/</url></relay></icecast>"},
        {"old relay form without master mount", "<icecast><relay><local-mount>/r</local-mount>"
                                                "<master><server>up</server></master></relay></icecast>"},
        {"port above range", "<icecast><listen-socket><port>70000</port></listen-socket></icecast>"},
        {"port zero", "<icecast><listen-socket><port>0</port></listen-socket></icecast>"},
    };
    for (const auto& [label, xml] : failing) {
        SCOPED_TRACE(label);
        ServerConfig config;
        EXPECT_THROW(config.load(write(xml)), std::exception);
    }

    ServerConfig config;
    load(config, "<hostname>kept</hostname><mount><mount-name>/a</mount-name></mount>");
    EXPECT_THROW(config.load(write("<icecast><hostname>new</hostname>")), std::exception);
    EXPECT_EQ("kept", config.hostname);
    EXPECT_EQ(1u, config.mounts.count("/a"));
    EXPECT_THROW(config.load((dir / "missing.xml").string()), std::exception);
    EXPECT_EQ("kept", config.hostname);
}

// The reader took these files as it found them (a mismatched end tag closed whatever was open, a bare
// "&" stayed text, a second root or trailing text was kept or dropped), so a typo silently changed the
// settings. Now each fails with the file and the line of the fault, and the snapshot stays as it was.
TEST_F(ServerConfigTest, FilesThatAreNotWellFormedFailWithFileAndLine) {
    const struct {
        const char* label;
        const char* xml;
        int line;
    } rows[] = {
        {"mismatched end tag", "<icecast>\n  <limits>\n    <clients>5</client>\n  </limits>\n</icecast>\n", 3},
        {"bare ampersand", "<icecast>\n  <hostname>rock & roll</hostname>\n</icecast>\n", 2},
        {"second root element", "<icecast>\n</icecast>\n<icecast>\n  <hostname>b</hostname>\n</icecast>\n", 3},
        {"trailing text", "<icecast>\n</icecast>\n\ntrailing\n", 4},
        {"unclosed root", "<icecast>\n  <hostname>a</hostname>\n", 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ServerConfig config;
        load(config, "<hostname>kept</hostname>");
        const std::string path = write(row.xml);
        try {
            config.load(path);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(0u, std::string(error.what()).rfind(path + "(" + std::to_string(row.line) + "): ", 0))
                << error.what();
        }
        EXPECT_EQ("kept", config.hostname);
    }
}

// What is well-formed still loads; the check reads nothing beside the file: no DTD, no external entity.
TEST_F(ServerConfigTest, WellFormedFilesLoadWithoutFetchingAnything) {
    std::ofstream(dir / "broken.dtd") << "<!ELEMENT <<< broken";
    std::ofstream(dir / "broken.ent") << "</not-xml>";
    const struct {
        const char* label;
        std::string xml;
        const char* hostname;
    } rows[] = {
        {"declaration, comments and white space around the root",
         "<?xml version=\"1.0\"?>\n<!-- before -->\n<icecast><hostname>a</hostname></icecast>\n<!-- after -->\n\n",
         "a"},
        {"character references and CDATA", "<icecast><hostname>a&amp;b<![CDATA[&c]]></hostname></icecast>", "a&b&c"},
        {"external DTD and entity left alone",
         "<!DOCTYPE icecast SYSTEM \"" + (dir / "broken.dtd").string() + "\" [<!ENTITY ext SYSTEM \"" +
             (dir / "broken.ent").string() + "\">]>\n<icecast><hostname>h</hostname><location>&ext;</location></icecast>",
         "h"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ServerConfig config;
        EXPECT_NO_THROW(config.load(write(row.xml)));
        EXPECT_EQ(row.hostname, config.hostname);
    }
}

TEST_F(ServerConfigTest, MountsAreFoundByNameOrThroughTheDefaultEntry) {
    ServerConfig config;
    load(config, "<authentication><source-password>pw</source-password></authentication>"
                 "<mount><mount-name>/live</mount-name><username>u</username><password>p</password>"
                 "<max-listeners>5</max-listeners><fallback-mount>/backup</fallback-mount>"
                 "<fallback-override>1</fallback-override><hidden>x</hidden></mount>");
    const auto live = config.getMountConfig("/live");
    EXPECT_EQ("/live", live->name);
    EXPECT_EQ("u", live->username);
    EXPECT_EQ(5, live->maxListeners);
    EXPECT_EQ("/backup", live->fallbackMount);
    EXPECT_TRUE(live->fallbackOverride);
    EXPECT_TRUE(live->fallbackEnabled);
    EXPECT_FALSE(live->hidden);
    EXPECT_EQ("default", live->pool);
    const auto other = config.getMountConfig("/other");
    EXPECT_EQ("/*", other->name);
    EXPECT_EQ("source", other->username);
    EXPECT_EQ("pw", other->password);
    EXPECT_EQ("default", other->pool);
    EXPECT_EQ(other, config.getMountConfig("/LIVE")) << "names compare exactly";

    ServerConfig bare;
    load(bare, "<mount><mount-name>/live</mount-name></mount>");
    try {
        bare.getMountConfig("/nope");
        FAIL() << "no exception";
    } catch (const MountNotConfiguredException& e) {
        EXPECT_STREQ("Mount /nope was not found in the configuration file.", e.what());
    }
}

TEST_F(ServerConfigTest, FindMountConfigAnswersAsGetMountConfigButEmptyInsteadOfThrowing) {
    ServerConfig withDefault;
    load(withDefault, "<authentication><source-password>pw</source-password></authentication>"
                      "<mount><mount-name>/live</mount-name></mount>");
    ServerConfig bare;
    load(bare, "<mount><mount-name>/live</mount-name></mount>");
    for (const auto* config : {&withDefault, &bare}) {
        for (const std::string mount : {"/live", "/other", "/LIVE", "/small.bin", ""}) {
            const auto found = config->findMountConfig(mount);
            if (config->mounts.count(mount) == 0 && config->mounts.count("/*") == 0) {
                EXPECT_EQ(nullptr, found) << mount;
                EXPECT_THROW(config->getMountConfig(mount), MountNotConfiguredException) << mount;
            } else {
                ASSERT_NE(nullptr, found) << mount;
                EXPECT_EQ(config->getMountConfig(mount), found) << mount;
            }
        }
    }
    EXPECT_EQ("/*", withDefault.findMountConfig("/other")->name);
    EXPECT_EQ(nullptr, bare.findMountConfig("/other"));
    EXPECT_EQ(nullptr, ServerConfig().findMountConfig("/any"));
}

TEST_F(ServerConfigTest, DefaultMountTypeReplacesOrUpdatesTheSourcePasswordEntry) {
    ServerConfig replaced;
    load(replaced, "<authentication><source-password>pw</source-password></authentication>"
                   "<mount type=\"default\"><mount-name>/fallback-settings</mount-name>"
                   "<max-listeners>9</max-listeners><username>dj</username><password>own</password></mount>");
    auto entry = replaced.getMountConfig("/x");
    EXPECT_EQ("/*", entry->name);
    EXPECT_EQ(9, entry->maxListeners);
    EXPECT_EQ("dj", entry->username) << "a new object, not the source-password entry";
    EXPECT_EQ("own", entry->password);
    EXPECT_EQ(0u, replaced.mounts.count("/fallback-settings"));

    ServerConfig updated;
    load(updated, "<authentication><source-password>pw</source-password></authentication>"
                  "<mount type=\"default\"><mount-name>/*</mount-name><max-listeners>9</max-listeners>"
                  "<password>own</password></mount>");
    entry = updated.getMountConfig("/x");
    EXPECT_EQ(9, entry->maxListeners);
    EXPECT_EQ("source", entry->username) << "a password without a user name is user source's";
    EXPECT_EQ("own", entry->password);
}

// A listed mount without a password used to refuse every encoder, and a default mount without a
// mount-name failed the whole load; both take the server's source credentials, as Icecast's files expect.
TEST_F(ServerConfigTest, MountsThatSetNoPasswordTakeTheSourceCredentials) {
    const std::string global = "<authentication><source-password>pw</source-password></authentication>";
    struct Row {
        const char* label;
        std::string body;
        const char* mount;
        const char* user;
        const char* password;
    };
    const std::vector<Row> rows = {
        {"no credentials", global + "<mount><mount-name>/a</mount-name><max-listeners>3</max-listeners></mount>", "/a",
         "source", "pw"},
        {"a user name only", global + "<mount><mount-name>/a</mount-name><username>dj</username></mount>", "/a",
         "source", "pw"},
        {"a password only", global + "<mount><mount-name>/a</mount-name><password>own</password></mount>", "/a",
         "source", "own"},
        {"its own pair", global + "<mount><mount-name>/a</mount-name><username>dj</username><password>own</password>"
                                  "</mount>",
         "/a", "dj", "own"},
        {"the default mount's pair, written after it",
         "<mount><mount-name>/a</mount-name></mount><mount type=\"default\"><mount-name>/*</mount-name>"
         "<username>dj</username><password>def</password></mount>",
         "/a", "dj", "def"},
        {"no source password anywhere", "<mount><mount-name>/a</mount-name></mount>", "/a", "source", ""},
        {"a default mount without a mount-name",
         global + "<mount type=\"default\"><max-listeners>7</max-listeners></mount>", "/unlisted", "source", "pw"},
        {"a default mount without a mount-name, with a password",
         global + "<mount type=\"default\"><password>def</password></mount>", "/unlisted", "source", "def"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ServerConfig config;
        load(config, row.body);
        const auto mount = config.getMountConfig(row.mount);
        EXPECT_EQ(row.user, mount->username);
        EXPECT_EQ(row.password, mount->password);
    }
    ServerConfig unnamed;
    load(unnamed, global + "<mount type=\"default\"><max-listeners>7</max-listeners></mount>");
    EXPECT_EQ(7, unnamed.getMountConfig("/any")->maxListeners);
    EXPECT_EQ(1u, unnamed.mounts.size());
    // Only a default mount may leave its name out.
    ServerConfig refused;
    EXPECT_THROW(load(refused, "<mount type=\"normal\"><max-listeners>7</max-listeners></mount>"), std::exception);
}

TEST_F(ServerConfigTest, MountTypesAndHlsFlags) {
    ServerConfig config;
    load(config, "<mount type=\"file\"><mount-name>/f</mount-name></mount>"
                 "<mount type=\"relay\"><mount-name>/r</mount-name><hls>1</hls></mount>"
                 "<mount type=\"weird\"><mount-name>/w</mount-name><hls>1<enabled>yes</enabled></hls>"
                 "</mount>"
                 "<mount><mount-name>/h</mount-name><hls><enabled>1</enabled><segment-size>1kb</segment-size>"
                 "<max-segments-in-playlist>6</max-segments-in-playlist></hls></mount>");
    EXPECT_EQ(MountType::File, config.mounts.at("/f")->type);
    EXPECT_EQ(MountType::Relay, config.mounts.at("/r")->type);
    EXPECT_TRUE(config.mounts.at("/r")->hlsEnabled);
    EXPECT_EQ(MountType::Live, config.mounts.at("/w")->type);
    EXPECT_FALSE(config.mounts.at("/w")->hlsEnabled);
    EXPECT_TRUE(config.mounts.at("/h")->hlsEnabled);
    EXPECT_EQ(1024u, config.mounts.at("/h")->hlsSegmentSize);
    EXPECT_EQ(6u, config.mounts.at("/h")->hlsMaxSegmentsInPlaylist);
}

TEST_F(ServerConfigTest, AuthenticationOptionsOfUrlType) {
    ServerConfig config;
    load(config, "<mount><mount-name>/a</mount-name><authentication type=\"htpasswd\" extra=\"1\">"
                 "<option name=\"stream_auth\" value=\"http://auth/stream\"/>"
                 "<option name=\"listener_add\" value=\"http://auth/add\"/>"
                 "<option name=\"listener_remove\" value=\"http://auth/remove\"/>"
                 "<option name=\"auth_header\" value=\"icecast-auth-user: 1\"/>"
                 "<anything name=\"headers\" value=\"User-Agent, X-Forwarded-For,\"/>"
                 "<option name=\"header_prefix\" value=\"ice-\"/>"
                 "<option name=\"bogus\" value=\"1\"/><option value=\"ignored\"/>"
                 "</authentication></mount>");
    const auto mount = config.mounts.at("/a");
    EXPECT_EQ("http://auth/stream", mount->streamAuthUrl);
    EXPECT_EQ("http://auth/add", mount->listenerAddUrl);
    EXPECT_EQ("http://auth/remove", mount->listenerRemoveUrl);
    EXPECT_EQ("icecast-auth-user: 1", mount->streamAuthHeader);
    EXPECT_EQ(mount->streamAuthHeader, mount->listenerAuthHeader);
    EXPECT_EQ((std::vector<std::string>{"user-agent", " x-forwarded-for", ""}), mount->forwardedHeaders);
    EXPECT_EQ("ice-", mount->headerPrefix);
}

TEST_F(ServerConfigTest, RelayElementsMergeWithMountsInEitherOrder) {
    const std::string mount = "<mount><mount-name>/r</mount-name><password>p</password></mount>";
    const std::string relay = "<relay><local-mount>/r</local-mount><url>http://up:8000/live</url>"
                              "<on-demand>1</on-demand><auto-stop>1</auto-stop><hls-relay>1</hls-relay></relay>";
    for (const auto& body : {mount + relay, relay + mount}) {
        SCOPED_TRACE(body);
        ServerConfig config;
        load(config, body);
        const auto entry = config.mounts.at("/r");
        EXPECT_EQ("p", entry->password);
        EXPECT_EQ("http://up:8000/live", entry->relayUrl);
        EXPECT_TRUE(entry->relayEnabled);
        EXPECT_TRUE(entry->relayOnDemand);
        EXPECT_TRUE(entry->relayAutoStop);
        EXPECT_TRUE(entry->hlsRelay);
        EXPECT_EQ(MountType::Live, entry->type);
    }
}

TEST_F(ServerConfigTest, RelayFormsBuildTheirUrls) {
    struct Row {
        const char* label;
        const char* relay;
        const char* url;
        bool enabled;
        bool onDemand;
        bool autoStop;
    };
    const Row rows[] = {
        {"parts", "<server>up</server><port>8000</port><mount>/m</mount>", "http://up:8000/m", true, false, false},
        {"nothing", "", "http://:80/", true, false, false},
        {"auto-stop needs on-demand", "<url>http://u/</url><auto-stop>1</auto-stop>", "http://u/", true, false,
         false},
        {"disabled", "<url>http://u/</url><enabled>0</enabled>", "http://u/", false, false, false},
        {"older form", "<master><server>old</server><mount>/m</mount><port>8001</port><on-demand>1</on-demand>"
                       "</master><auto-stop>1</auto-stop>",
         "http://old:8001/m", true, true, true},
        {"older form, outer on-demand wins", "<master><server>old</server><mount>/m</mount>"
                                             "<on-demand>1</on-demand><enabled>0</enabled></master>"
                                             "<on-demand>0</on-demand>",
         "http://old:80/m", false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ServerConfig config;
        load(config, std::string("<relay><local-mount>/r</local-mount>") + row.relay + "</relay>");
        const auto entry = config.mounts.at("/r");
        EXPECT_EQ("/r", entry->name);
        EXPECT_EQ(row.url, entry->relayUrl);
        EXPECT_EQ(row.enabled, entry->relayEnabled);
        EXPECT_EQ(row.onDemand, entry->relayOnDemand);
        EXPECT_EQ(row.autoStop, entry->relayAutoStop);
        EXPECT_FALSE(entry->hlsRelay);
        EXPECT_EQ("default", entry->pool);
    }
}

TEST_F(ServerConfigTest, ListenSocketsVirtualHostsAndAliases) {
    ServerConfig config;
    load(config, "<listen-socket/>"
                 "<listen-socket><port>443</port></listen-socket>"
                 "<listen-socket><port>443</port><tls>0</tls></listen-socket>"
                 "<listen-socket><port>8443</port></listen-socket>"
                 "<listen-socket><port>8443</port><tls>1</tls><bind-address>127.0.0.1</bind-address></listen-socket>"
                 "<listen-socket><port>8443</port><ssl>2</ssl></listen-socket>"
                 "<vhosts><vhost><hostname>a.example</hostname><ssl-certificate>/a.pem</ssl-certificate></vhost>"
                 "<host><hostname>b.example</hostname></host>"
                 "<vhost><hostname>a.example</hostname><ssl-certificate>/a2.pem</ssl-certificate>"
                 "<ssl-private-key>/a2.key</ssl-private-key></vhost></vhosts>"
                 "<paths><alias source=\"/\" dest=\"/index.html\"/><alias dest=\"/x\"/><alias source=\"/y\"/>"
                 "<alias source=\"z\" dest=\"/z\"/><alias source=\"/w\" dest=\"w\"/></paths>"
                 "<paths><alias source=\"/old\" dest=\"/new\"/>"
                 "<alias source=\"/ice\" destination=\"/status.xsl\"/>"
                 "<alias source=\"/both\" dest=\"/d\" destination=\"/other\"/>"
                 "<alias source=\"/rel\" destination=\"status.xsl\"/></paths>");
    struct Expect {
        std::string address;
        int port;
        bool tls;
    };
    const std::vector<Expect> sockets = {{"0.0.0.0", 8000, false},  {"0.0.0.0", 443, true},
                                         {"0.0.0.0", 443, true},    {"0.0.0.0", 8443, false},
                                         {"127.0.0.1", 8443, true}, {"0.0.0.0", 8443, true}};
    ASSERT_EQ(sockets.size(), config.listenSockets.size());
    for (size_t i = 0; i < sockets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sockets[i].address, config.listenSockets[i].bindAddress);
        EXPECT_EQ(sockets[i].port, config.listenSockets[i].port);
        EXPECT_EQ(sockets[i].tls, config.listenSockets[i].tls);
    }

    ASSERT_EQ(2u, config.vhosts.size());
    EXPECT_EQ("/a2.pem", config.vhosts.at("a.example").sslCertificate);
    EXPECT_EQ("/a2.key", config.vhosts.at("a.example").sslPrivateKey);
    EXPECT_EQ("/etc/tavl/certs/fullchain.pem", config.vhosts.at("b.example").sslCertificate);
    EXPECT_EQ("/etc/tavl/certs/fullchain.pem", config.vhosts.at("b.example").sslPrivateKey);

    EXPECT_EQ(4u, config.aliases.size());
    // Icecast's "destination" stands in for an absent "dest".
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"/ice", "/status.xsl"},
                                                                                  {"/both", "/d"}}) {
        std::string aliased = from;
        config.resolveAlias(aliased);
        EXPECT_EQ(to, aliased);
    }
    std::string path = "/";
    config.resolveAlias(path);
    EXPECT_EQ("/index.html", path);
    path = "/old/";
    config.resolveAlias(path);
    EXPECT_EQ("/old/", path) << "only the exact text matches";
    path = "/old";
    config.resolveAlias(path);
    EXPECT_EQ("/new", path);
}

TEST_F(ServerConfigTest, CustomHeadersJoinPerLevel) {
    ServerConfig config;
    load(config,
         "<custom-headers><add-header name=\"X-B\" value=\"2\"/><add-header name=\"X-A\" value=\"1\"/>"
         "<add-header name=\"X-A\" value=\"one\"/><cors><allow-origin>https://a.example</allow-origin>"
         "<allowed-origin>*</allowed-origin><expose-headers>X-A</expose-headers></cors></custom-headers>"
         "<custom-headers><add-header name=\"X-C\" value=\"3\"/></custom-headers>"
         "<custom-request-headers><add-header name=\"X-Up\" value=\"u\"/></custom-request-headers>"
         "<listen-socket><port>8000</port><custom-headers><add-header name=\"X-Socket\" value=\"s\"/>"
         "<cors><expose-headers>X-Socket</expose-headers></cors></custom-headers></listen-socket>"
         "<listen-socket><port>8001</port></listen-socket>"
         "<vhosts><vhost><hostname>v.example</hostname><custom-headers><add-header name=\"X-A\" value=\"one\"/>"
         "<cors><allow-origin>https://a.example</allow-origin></cors></custom-headers></vhost></vhosts>"
         "<mount><mount-name>/m</mount-name><custom-headers><add-header name=\"X-M\" value=\"m\"/>"
         "</custom-headers></mount>"
         "<mount type=\"default\"><mount-name>/*</mount-name><custom-headers>"
         "<add-header name=\"X-Default\" value=\"d\"/></custom-headers></mount>");
    const ListenSocketConfig& withHeaders = config.listenSockets.at(0);
    const ListenSocketConfig& plain = config.listenSockets.at(1);

    struct Row {
        const char* label;
        std::string host;
        std::string mount;
        const ListenSocketConfig* socket;
        std::string origin;
        std::string lines;
        bool allowed;
        std::string expose;
    };
    const std::string global = "X-A: one\r\nX-B: 2\r\nX-C: 3\r\n";
    const std::vector<Row> rows = {
        {"server-wide and default mount", "", "/none", &plain, "*", global + "X-Default: d\r\n", true, ""},
        {"every level", "v.example", "/m", &withHeaders, "https://a.example",
         global + "X-Socket: s\r\nX-A: one\r\nX-M: m\r\n", true, ""},
        {"vhost refuses another origin", "v.example", "/m", &plain, "*",
         global + "X-A: one\r\nX-M: m\r\n", false, ""},
        {"host with port matches no vhost", "v.example:8000", "/m", &withHeaders, "*",
         global + "X-Socket: s\r\nX-M: m\r\n", true, ""},
        {"server-wide refuses", "", "/m", &plain, "https://b.example", global + "X-M: m\r\n", false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const CustomHeaderSet set = config.getCustomHeaders(row.host, row.mount, *row.socket, row.origin);
        EXPECT_EQ(row.lines, set.headerLines);
        EXPECT_EQ(row.allowed, set.originAllowed);
        EXPECT_EQ(row.expose, set.exposeHeaders);
    }

    ServerConfig socketOnly;
    load(socketOnly, "<custom-headers><cors><expose-headers>X-A</expose-headers></cors></custom-headers>"
                     "<listen-socket><port>8000</port><custom-headers><add-header name=\"X-S\" value=\"s\"/>"
                     "<cors><expose-headers>X-S</expose-headers></cors></custom-headers></listen-socket>");
    EXPECT_EQ("X-S", socketOnly.getCustomHeaders("", "/unconfigured", socketOnly.listenSockets.at(0), "*")
                         .exposeHeaders);
    EXPECT_EQ("X-A", socketOnly.getCustomHeaders("", "/unconfigured", ListenSocketConfig{}, "*").exposeHeaders);

    EXPECT_EQ((std::map<std::string, std::string>{{"X-Up", "u"}}), config.getCustomRequestHeaders());
}

TEST_F(ServerConfigTest, ReloadStartsFromAnEmptySnapshotButKeptMountSettingsSurvive) {
    ServerConfig config;
    load(config, "<custom-headers><add-header name=\"X-A\" value=\"1\"/></custom-headers>"
                 "<listen-socket><port>8000</port></listen-socket>"
                 "<mount><mount-name>/a</mount-name><max-listeners>3</max-listeners></mount>");
    const auto held = config.getMountConfig("/a");
    load(config, "<mount><mount-name>/b</mount-name></mount>");
    EXPECT_TRUE(config.customHeaders.headerLines.empty());
    EXPECT_TRUE(config.listenSockets.empty());
    EXPECT_EQ(0u, config.mounts.count("/a"));
    EXPECT_EQ(3, held->maxListeners);
    EXPECT_EQ("/a", held->name);
}

// A station's multi-mount configuration, as they are written for Icecast, loads end to end.
TEST_F(ServerConfigTest, StationConfigurationLoads) {
    ServerConfig config;
    config.load(write(R"(<?xml version="1.0"?>
<icecast>
    <location>Earth</location>
    <admin>icemaster@localhost</admin>
    <hostname>radio.example.org</hostname>
    <limits>
        <clients>500</clients>
        <sources>4</sources>
        <queue-size>524288</queue-size>
        <client-timeout>30</client-timeout>
        <header-timeout>15</header-timeout>
        <source-timeout>10</source-timeout>
        <burst-size>65535</burst-size>
    </limits>
    <authentication>
        <source-password>src-pass</source-password>
        <relay-password>relay-pass</relay-password>
        <admin-user>admin</admin-user>
        <admin-password>admin-pass</admin-password>
    </authentication>
    <listen-socket><port>8000</port></listen-socket>
    <listen-socket><port>8443</port><ssl>1</ssl></listen-socket>
    <http-headers><header name="Access-Control-Allow-Origin" value="*"/></http-headers>
    <mount type="normal">
        <mount-name>/live.mp3</mount-name>
        <username>dj</username>
        <password>dj-pass</password>
        <max-listeners>200</max-listeners>
        <fallback-mount>/autodj.mp3</fallback-mount>
        <fallback-override>1</fallback-override>
        <public>1</public>
        <stream-name>Live</stream-name>
        <authentication type="url">
            <option name="listener_add" value="https://auth.example.org/add"/>
            <option name="listener_remove" value="https://auth.example.org/remove"/>
            <option name="auth_header" value="icecast-auth-user: 1"/>
        </authentication>
    </mount>
    <mount type="normal">
        <mount-name>/autodj.mp3</mount-name>
        <password>autodj-pass</password>
        <hidden>1</hidden>
    </mount>
    <relay>
        <server>upstream.example.org</server>
        <port>8000</port>
        <mount>/news</mount>
        <local-mount>/news.mp3</local-mount>
        <on-demand>1</on-demand>
        <relay-shoutcast-metadata>1</relay-shoutcast-metadata>
    </relay>
    <fileserve>1</fileserve>
    <paths>
        <basedir>/usr/share/icecast2</basedir>
        <logdir>/var/log/icecast2</logdir>
        <webroot>/usr/share/icecast2/web</webroot>
        <adminroot>/usr/share/icecast2/admin</adminroot>
        <alias source="/" destination="/status.xsl"/>
    </paths>
    <logging>
        <accesslog>access.log</accesslog>
        <errorlog>error.log</errorlog>
        <loglevel>3</loglevel>
        <logsize>10000</logsize>
    </logging>
    <security><chroot>0</chroot></security>
</icecast>
)"));
    EXPECT_EQ("radio.example.org", config.hostname);
    EXPECT_EQ(500, config.maxClients);
    EXPECT_EQ("/var/log/icecast2/access.log", config.accessLogPath);
    EXPECT_EQ("/usr/share/icecast2/web", config.webroot);
    ASSERT_EQ(2u, config.listenSockets.size());
    EXPECT_TRUE(config.listenSockets[1].tls);
    EXPECT_EQ("dj-pass", config.getMountConfig("/live.mp3")->password);
    EXPECT_EQ("/autodj.mp3", config.getMountConfig("/live.mp3")->fallbackMount);
    EXPECT_EQ("https://auth.example.org/add", config.getMountConfig("/live.mp3")->listenerAddUrl);
    EXPECT_TRUE(config.getMountConfig("/autodj.mp3")->hidden);
    EXPECT_EQ("http://upstream.example.org:8000/news", config.getMountConfig("/news.mp3")->relayUrl);
    EXPECT_TRUE(config.getMountConfig("/news.mp3")->relayOnDemand);
    EXPECT_EQ("src-pass", config.getMountConfig("/anything")->password);
    ASSERT_EQ(1u, config.aliases.size());
    EXPECT_EQ("/status.xsl", config.aliases.at("/").dest);
}

} // namespace
