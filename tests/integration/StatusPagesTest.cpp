// The status documents and health pages of the real binary with ffmpeg encoders and curl listeners:
// status-json.xsl as Icecast status readers take it, the HTML status page in headless Chromium, the XML
// admin documents parsed by python's xml.etree, credentials, the emulation switch, template errors,
// the health pages and a burst of wrong hashed-password admin logins.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HttpHelpers.h"
#include "hashing.h"
#include "support/ServerFixture.h"
#include "support/TestSupport.h"

namespace {

using namespace tavl::test;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Fetches a URL with urllib and parses the XML answer with xml.etree; prints one JSON line: the status,
// the root tag, the top-level children in order, and per source element its attributes and children.
const char* const xmlProbeScript = R"PY(
import base64, json, sys, urllib.error, urllib.request
import xml.etree.ElementTree as ET

url, credentials = sys.argv[1], sys.argv[2]
request = urllib.request.Request(url)
if credentials:
    request.add_header("Authorization", "Basic " + base64.b64encode(credentials.encode()).decode())
try:
    with urllib.request.urlopen(request, timeout=10) as answer:
        status, body, ctype = answer.status, answer.read(), answer.headers.get("Content-Type")
except urllib.error.HTTPError as error:
    print(json.dumps({"status": error.code}))
    sys.exit(0)
root = ET.fromstring(body) if body.strip().startswith(b"<?xml") and b"<icestats" in body else None
result = {"status": status, "type": ctype, "declaration": body.splitlines()[0].decode()}
if root is not None:
    result["root"] = root.tag
    result["children"] = [child.tag for child in root if child.tag != "source"]
    result["values"] = {child.tag: (child.text or "") for child in root if child.tag != "source"}
    result["sources"] = [{"attrib": s.attrib, "children": {c.tag: (c.text or "") for c in s if c.tag != "listener"},
                          "order": [c.tag for c in s],
                          "listeners": [{c.tag: (c.text or "") for c in l} for l in s.findall("listener")]}
                         for s in root.findall("source")]
print(json.dumps(result))
)PY";

// Sends many wrong admin logins at once, then one plain request, and reports what each got.
const char* const burstScript = R"PY(
import base64, json, socket, sys, time

port, count, credentials = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
auth = base64.b64encode(credentials.encode()).decode()
def request(path, extra=""):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n%s\r\n" % (path, extra)).encode())
    return s
def status_of(s):
    data = b""
    while True:
        piece = s.recv(65536)
        if not piece:
            break
        data += piece
    s.close()
    return int(data.split(b" ")[1]) if data.startswith(b"HTTP/1.1 ") else 0
start = time.monotonic()
logins = [request("/admin/stats", "Authorization: Basic %s\r\n" % auth) for _ in range(count)]
probe_sent = time.monotonic()
probe = request("/status-json.xsl")
probe_status = status_of(probe)
probe_seconds = time.monotonic() - probe_sent
statuses = [status_of(s) for s in logins]
print(json.dumps({"probe": probe_status, "probe_seconds": probe_seconds, "logins": statuses,
                  "burst_seconds": time.monotonic() - start}))
)PY";

class StatusPagesTest : public ServerFixture {
protected:
    void SetUp() override {
        for (const char* tool : {"ffmpeg", "curl", "python3"}) {
            if (!haveTool(tool)) {
                GTEST_SKIP() << tool << " is needed";
            }
        }
        writeFile(tree.root() / "xmlprobe.py", xmlProbeScript);
        writeFile(tree.root() / "burst.py", burstScript);
    }

    void TearDown() override {
        peers.clear();
        if (server) {
            EXPECT_EQ(0, server->stop());
        }
    }

    void startServer(const std::string& xml, bool emulation = true, const std::string& adminPassword = "adminpw",
                     const std::string& authentication = {}) {
        const std::string settings = std::string("<emulation><icecast-status-page>") + (emulation ? "1" : "0") +
                                     "</icecast-status-page></emulation><authentication><admin-password>" +
                                     xmlEscape(adminPassword) + "</admin-password>" + authentication +
                                     "</authentication>";
        ServerFixture::startServer(settings + xml);
    }

    ChildProcess& encoder(const std::string& name, const std::string& mount, const std::vector<std::string>& ice) {
        std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-f", "lavfi",
                                         "-i", "sine=frequency=440:sample_rate=44100", "-t", "60", "-c:a", "libmp3lame",
                                         "-b:a", "128k", "-content_type", "audio/mpeg", "-f", "mp3"};
        args.insert(args.end(), ice.begin(), ice.end());
        args.push_back("icecast://source:hackme@127.0.0.1:" + std::to_string(port) + mount);
        return spawn(name, "ffmpeg", args);
    }

    ChildProcess& listener(const std::string& name, const std::string& mount) {
        return spawn(name, "curl", {"-sS", "-N", "--max-time", "60", "-o", "/dev/null", url(mount)});
    }

    // curl's whole answer (head and body).
    std::string curl(const std::string& name, const std::string& path, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"-sS", "-i", "--max-time", "10"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url(path));
        ChildProcess child(tree.root(), name, "curl", args);
        child.wait(20s);
        return child.stdoutText();
    }

    json xmlProbe(const std::string& name, const std::string& path, const std::string& credentials) {
        ChildProcess child(tree.root(), name, "python3",
                           {(tree.root() / "xmlprobe.py").string(), url(path), credentials});
        EXPECT_EQ(0, child.wait(30s)) << child.stderrText();
        return json::parse(child.stdoutText(), nullptr, false);
    }

    json statusJSON() {
        return json::parse(bodyOf(curl("status-json", "/status-json.xsl")), nullptr, false);
    }

    // Waits until status-json lists the mounts with these listener counts.
    bool waitForListeners(const std::map<std::string, int>& expected) {
        return waitUntil(
            [&] {
                const json document = statusJSON();
                if (document.is_discarded()) {
                    return false;
                }
                json sources = document["icestats"]["source"];
                if (sources.is_object()) {
                    sources = json::array({sources});
                }
                std::map<std::string, int> seen;
                for (const auto& source : sources) {
                    seen[source.value("mount", "")] = source.value("listeners", -1);
                }
                return seen == expected;
            },
            20s, 200ms);
    }

};

TEST_F(StatusPagesTest, StatusJSONShowsLiveMountsAndListeners) {
    startServer(mountXml("/one") + mountXml("/two") + mountXml("/hidden", "<hidden>1</hidden>"));
    encoder("enc-one", "/one", {"-ice_name", "First", "-ice_genre", "Jazz", "-ice_description", "One mount"});
    ChildProcess& second = encoder("enc-two", "/two", {"-ice_name", "Second"});
    encoder("enc-hidden", "/hidden", {});
    ASSERT_TRUE(waitForListeners({{"/one", 0}, {"/two", 0}}));
    listener("l1", "/one");
    listener("l2", "/one");
    listener("l3", "/two");
    ASSERT_TRUE(waitForListeners({{"/one", 2}, {"/two", 1}}));

    const std::string answer = curl("status-json-head", "/status-json.xsl");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(answer, HasSubstr("Content-Type: application/json; charset=UTF-8\r\n"));
    const json icestats = json::parse(bodyOf(answer)).at("icestats");
    for (const char* key : {"admin", "host", "location", "server_id", "server_start", "server_start_iso8601"}) {
        EXPECT_TRUE(icestats.contains(key)) << key;
    }
    EXPECT_EQ(icestats.at("server_id"), "TAVL");
    EXPECT_THAT(icestats.at("server_start_iso8601").get<std::string>(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{4}"));
    const json& sources = icestats.at("source");
    ASSERT_TRUE(sources.is_array());
    ASSERT_EQ(sources.size(), 2u);
    const json& one = sources[0];
    EXPECT_EQ(one.at("mount"), "/one");
    // The server listens on a port that is not http's default: the listen URLs name it.
    const std::string listenUrl = "http://127.0.0.1:" + std::to_string(port) + "/one";
    EXPECT_EQ(one.at("listenurl"), listenUrl);
    EXPECT_EQ(one.at("m3u_url"), listenUrl + "/listen.m3u");
    EXPECT_THAT(curl("status-page", "/status.xsl"), HasSubstr("<a href=\"" + listenUrl + "\">"));
    EXPECT_EQ(one.at("server_name"), "First");
    EXPECT_EQ(one.at("genre"), "Jazz");
    EXPECT_EQ(one.at("server_description"), "One mount");
    EXPECT_EQ(one.at("server_type"), "audio/mpeg");
    EXPECT_EQ(one.at("ice-bitrate"), 128);
    EXPECT_EQ(one.at("ice-samplerate"), 44100);
    for (const char* key : {"audio_info", "ice-channels", "m3u_url", "pls_url", "xspf_url", "server_url",
                            "stream_start", "stream_start_iso8601", "title", "dummy"}) {
        EXPECT_TRUE(one.contains(key)) << key;
    }
    EXPECT_EQ(sources[1].at("server_name"), "Second");

    // Without a health password "/health" sums every mount, the hidden one included.
    const std::string health = curl("health", "/health");
    EXPECT_THAT(health, StartsWith("HTTP/1.1 200 OK\r\n"));
    const json summary = json::parse(bodyOf(health));
    EXPECT_EQ(summary.at("total_source_count"), 3);
    EXPECT_EQ(summary.at("total_listener_count"), 3);
    EXPECT_EQ(summary.at("mounts").at("/one").at("listener_count"), 2);

    // One mount left: Icecast's readers take a single source as an object.
    second.stop(SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return statusJSON()["icestats"]["source"].is_object(); }, 20s, 200ms));
    EXPECT_EQ(statusJSON()["icestats"]["source"]["mount"], "/one");
}

TEST_F(StatusPagesTest, StatusPageRendersInChromiumWithSourceTextsAsText) {
    const std::string chromium = "/usr/lib/chromium/chromium";
    if (!std::filesystem::exists(chromium)) {
        if (std::getenv("TAVL_CI") != nullptr) {
            FAIL() << "chromium is needed";
        }
        GTEST_SKIP() << "chromium is needed";
    }
    startServer(mountXml("/one"));
    const std::string name = "<b>Bold</b> & \"Co\"";
    const std::string description = "<img src=x onerror=\"document.title='owned'\">";
    encoder("enc-one", "/one", {"-ice_name", name, "-ice_description", description, "-ice_genre", "Rock'n'Roll"});
    ASSERT_TRUE(waitForListeners({{"/one", 0}}));
    listener("l1", "/one");
    ASSERT_TRUE(waitForListeners({{"/one", 1}}));

    // A song title that holds markup, sent as a metadata update where that route is built.
    const std::string song = "<script>document.title='owned'</script>Song & Title";
    const std::string update = curl("update", "/admin/metadata?mount=/one&mode=updinfo&song=" +
                                                  std::string("%3Cscript%3Edocument.title%3D%27owned%27%3C%2Fscript%3E"
                                                              "Song%20%26%20Title"),
                                     {"-u", "source:hackme"});
    const bool titleSent = update.rfind("HTTP/1.1 200", 0) == 0;
    if (titleSent) {
        ASSERT_TRUE(waitUntil([&] { return statusJSON()["icestats"]["source"]["title"] == song; }, 10s, 200ms));
    }

    const std::string page = curl("status-xsl", "/status.xsl");
    EXPECT_THAT(page, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(page, HasSubstr("Content-Type: text/xml; charset=UTF-8\r\n"));
    EXPECT_THAT(page, HasSubstr("&lt;b&gt;Bold&lt;/b&gt; &amp; &quot;Co&quot;"));
    EXPECT_THAT(page, Not(HasSubstr("<b>Bold")));
    EXPECT_THAT(page, Not(HasSubstr("<img")));
    EXPECT_THAT(page, Not(HasSubstr("<script>")));

    const auto shot = tree.root() / "status.png";
    const std::vector<std::string> common = {"--headless=new", "--no-sandbox", "--disable-gpu",
                                             "--user-data-dir=" + (tree.root() / "chromium").string(),
                                             "--window-size=1000,700"};
    std::vector<std::string> dumpArgs = common;
    dumpArgs.insert(dumpArgs.end(), {"--dump-dom", url("/status.xsl")});
    ChildProcess dump(tree.root(), "chromium-dom", chromium, dumpArgs);
    ASSERT_TRUE(dump.waitFor(60s).has_value()) << "chromium did not finish";
    const std::string dom = dump.stdoutText();
    // Parsed as XHTML: the texts stand as text nodes; nothing of them became an element or ran.
    EXPECT_THAT(dom, HasSubstr("<td class=\"name\">&lt;b&gt;Bold&lt;/b&gt; &amp; \"Co\"</td>"));
    EXPECT_THAT(dom, HasSubstr("&lt;img src=x onerror="));
    EXPECT_THAT(dom, HasSubstr("Rock'n'Roll"));
    EXPECT_THAT(dom, HasSubstr("<title>Tavlocast Status</title>"));
    EXPECT_THAT(dom, Not(HasSubstr("<img")));
    EXPECT_THAT(dom, Not(HasSubstr("owned</title>")));
    if (titleSent) {
        EXPECT_THAT(dom, HasSubstr("&lt;script&gt;document.title='owned'&lt;/script&gt;Song &amp; Title"));
    }

    std::vector<std::string> shotArgs = common;
    shotArgs.insert(shotArgs.end(), {"--screenshot=" + shot.string(), url("/status.xsl")});
    ChildProcess screenshot(tree.root(), "chromium-shot", chromium, shotArgs);
    ASSERT_TRUE(screenshot.waitFor(60s).has_value()) << "chromium did not finish";
    ASSERT_TRUE(std::filesystem::exists(shot));
    EXPECT_EQ(readFile(shot).substr(1, 3), "PNG");
    // Kept beside the build for a look at the page.
    std::error_code ignored;
    std::filesystem::copy_file(shot, std::filesystem::path(TAVL_BUILD_DIR) / "status-page.png",
                               std::filesystem::copy_options::overwrite_existing, ignored);
}

// An encoder's "javascript:" ice-url became a link on the status page, which shares its origin with /admin.
TEST_F(StatusPagesTest, StatusPageLinksOnlyHttpAndHttpsStreamUrls) {
    startServer(mountXml("/script") + mountXml("/web"));
    const std::string script = "javascript:fetch('/admin/stats').then(r=>r.text())";
    encoder("enc-script", "/script", {"-ice_url", script});
    encoder("enc-web", "/web", {"-ice_url", "HTTPS://radio.example.org/show"});
    ASSERT_TRUE(waitForListeners({{"/script", 0}, {"/web", 0}}));
    const std::string page = curl("status-xsl", "/status.xsl");
    EXPECT_THAT(page, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(page, HasSubstr("<td class=\"url\">javascript:fetch(&apos;/admin/stats&apos;).then(r=&gt;r.text())</td>"))
        << page;
    EXPECT_THAT(page, Not(HasSubstr("href=\"javascript")));
    EXPECT_THAT(page, HasSubstr("<td class=\"url\"><a href=\"HTTPS://radio.example.org/show\">"
                                "HTTPS://radio.example.org/show</a></td>"));
}

TEST_F(StatusPagesTest, AdminDocumentsParseAndNeedTheirCredentials) {
    startServer(mountXml("/one") + mountXml("/hidden", "<hidden>1</hidden>") + mountXml("/quiet"));
    encoder("enc-one", "/one", {"-ice_name", "First & <Only>", "-ice_genre", "Jazz"});
    encoder("enc-hidden", "/hidden", {});
    ASSERT_TRUE(waitUntil([&] { return curl("wait", "/hidden/health").rfind("HTTP/1.1 200", 0) == 0; }, 20s, 200ms));
    ASSERT_TRUE(waitForListeners({{"/one", 0}}));
    listener("l1", "/one");
    listener("l2", "/one");
    ASSERT_TRUE(waitForListeners({{"/one", 2}}));

    const json stats = xmlProbe("stats", "/admin/stats", "admin:adminpw");
    ASSERT_EQ(stats.value("status", 0), 200) << stats.dump();
    EXPECT_EQ(stats.at("type"), "text/xml; charset=UTF-8");
    EXPECT_EQ(stats.at("declaration"), "<?xml version=\"1.0\" encoding=\"utf-8\"?>");
    EXPECT_EQ(stats.at("root"), "icestats");
    EXPECT_EQ(stats.at("children").size(), 22u);
    EXPECT_EQ(stats.at("values").at("sources"), "2");
    EXPECT_EQ(stats.at("values").at("listeners"), "2");
    EXPECT_EQ(stats.at("values").at("server_id"), "TAVL");
    ASSERT_EQ(stats.at("sources").size(), 2u);
    const json& hidden = stats.at("sources")[0];
    const json& one = stats.at("sources")[1];
    EXPECT_EQ(hidden.at("attrib").at("mount"), "/hidden");
    EXPECT_EQ(one.at("attrib").at("mount"), "/one");
    EXPECT_EQ(one.at("children").at("server_name"), "First & <Only>");
    EXPECT_EQ(one.at("children").at("listeners"), "2");
    EXPECT_EQ(one.at("children").at("audio_codecid"), "10");
    // ffmpeg sends "ice-public: 0".
    EXPECT_EQ(one.at("children").at("public"), "0");
    EXPECT_EQ(one.at("children").at("listenurl"), "http://127.0.0.1:" + std::to_string(port) + "/one");
    EXPECT_EQ(one.at("children").at("content-type"), "audio/mpeg");
    EXPECT_EQ(one.at("order")[0], "audio_codecid");
    EXPECT_EQ(one.at("order").back(), "content-type");

    const json mounts = xmlProbe("listmounts", "/admin/listmounts", "admin:adminpw");
    ASSERT_EQ(mounts.value("status", 0), 200) << mounts.dump();
    ASSERT_EQ(mounts.at("sources").size(), 2u);
    EXPECT_EQ(mounts.at("sources")[1].at("order"), json::array({"listeners", "connected", "content-type"}));
    EXPECT_EQ(mounts.at("sources")[1].at("children").at("listeners"), "2");

    // The mount's source credentials, or the administrator's.
    for (const char* credentials : {"source:hackme", "admin:adminpw"}) {
        SCOPED_TRACE(credentials);
        const json clients = xmlProbe("listclients", "/admin/listclients?mount=/one", credentials);
        ASSERT_EQ(clients.value("status", 0), 200) << clients.dump();
        ASSERT_EQ(clients.at("sources").size(), 1u);
        EXPECT_EQ(clients.at("sources")[0].at("attrib").at("mount"), "/one");
        EXPECT_EQ(clients.at("sources")[0].at("children").at("listeners"), "2");
        ASSERT_EQ(clients.at("sources")[0].at("listeners").size(), 2u);
        for (const char* field : {"IP", "UserAgent", "Connected", "ID"}) {
            EXPECT_TRUE(clients.at("sources")[0].at("listeners")[0].contains(field)) << field;
        }
    }
    const json quiet = xmlProbe("listclients-quiet", "/admin/listclients?mount=/quiet", "source:hackme");
    ASSERT_EQ(quiet.value("status", 0), 200);
    EXPECT_EQ(quiet.at("sources")[0].at("children").at("listeners"), "0");

    struct Refusal {
        const char* label;
        const char* path;
        const char* credentials;
        int status;
    };
    const Refusal refusals[] = {
        {"stats without credentials", "/admin/stats", "", 401},
        {"stats with a wrong password", "/admin/stats", "admin:wrong", 401},
        {"stats with source credentials", "/admin/stats", "source:hackme", 401},
        {"listmounts without credentials", "/admin/listmounts", "", 401},
        {"listmounts, wrong user", "/admin/listmounts", "root:adminpw", 401},
        {"listclients, wrong password", "/admin/listclients?mount=/one", "source:nope", 401},
        {"listclients without a mount", "/admin/listclients", "source:hackme", 404},
        {"listclients, mount without a value", "/admin/listclients?mount", "source:hackme", 404},
        {"listclients, empty query", "/admin/listclients?", "source:hackme", 404},
        {"listclients, unknown mount", "/admin/listclients?mount=/nowhere", "admin:adminpw", 404},
        {"listclients, broken escape", "/admin/listclients?mount=%zz", "admin:adminpw", 404},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.label);
        EXPECT_EQ(xmlProbe("refusal", refusal.path, refusal.credentials).value("status", 0), refusal.status);
    }
    EXPECT_THAT(curl("still-serving", "/status-json.xsl"), StartsWith("HTTP/1.1 200 OK\r\n"));
}

// Every 401 of the admin documents and the manage API carries the challenge, so that a client that sends
// credentials only when challenged (a browser; curl with --anyauth) gets in.
TEST_F(StatusPagesTest, AdminRefusalsChallengeAndChallengedClientsGetIn) {
    startServer(mountXml("/one"));
    encoder("enc-one", "/one", {});
    ASSERT_TRUE(waitForListeners({{"/one", 0}}));
    struct Row {
        const char* label;
        std::string path;
        std::vector<std::string> request;
        std::string credentials;
        const char* admitted;
    };
    const std::vector<std::string> post = {"--data", "action=nothing"};
    const std::vector<Row> rows = {
        {"stats", "/admin/stats", {}, "admin:adminpw", "HTTP/1.1 200 OK\r\n"},
        {"listmounts", "/admin/listmounts", {}, "admin:adminpw", "HTTP/1.1 200 OK\r\n"},
        {"listclients", "/admin/listclients?mount=/one", {}, "source:hackme", "HTTP/1.1 200 OK\r\n"},
        {"metadata update", "/admin/metadata?mount=/one&mode=updinfo&song=Tune", {}, "source:hackme",
         "HTTP/1.1 200 OK\r\n"},
        // An action it does not know: the form was read, so the credentials passed.
        {"manage", "/one/manage", post, "source:hackme", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        for (const char* wrong : {"", "admin:wrong"}) {
            std::vector<std::string> extra = row.request;
            if (*wrong != '\0') {
                extra.insert(extra.end(), {"-u", wrong});
            }
            const std::string answer = curl("refused", row.path, extra);
            EXPECT_THAT(answer, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
            EXPECT_THAT(answer, HasSubstr("\r\nWWW-Authenticate: Basic realm=\"Icecast2 Server\"\r\n"));
        }
        std::vector<std::string> extra = row.request;
        extra.insert(extra.end(), {"--anyauth", "-u", row.credentials});
        const std::string answer = curl("challenged", row.path, extra);
        // The unanswered first try, then the answer to the credentials.
        EXPECT_THAT(answer, HasSubstr(row.admitted)) << answer;
    }
}

TEST_F(StatusPagesTest, EmulationOffAnswersTheNotFoundPage) {
    startServer(mountXml("/one"), false);
    for (const char* path : {"/status-json.xsl", "/status.xsl", "/admin/stats", "/admin/listmounts",
                             "/admin/listclients?mount=/one"}) {
        SCOPED_TRACE(path);
        const std::string answer = curl("off", path, {"-u", "admin:adminpw"});
        EXPECT_THAT(answer, StartsWith("HTTP/1.1 404 Not Found\r\n"));
        EXPECT_THAT(answer, HasSubstr("404 Not Found</h1>"));
    }
}

// An Icecast file's alias names its target "destination"; the rule used to be dropped, so / went on to the
// web root instead of the status page.
TEST_F(StatusPagesTest, IcecastAliasOfTheRootAnswersTheStatusPage) {
    startServer(mountXml("/one") + "<paths><alias source=\"/\" destination=\"/status.xsl\"/></paths>");
    ChildProcess& feeding = encoder("encoder", "/one", {"-ice_name", "Aliased Station"});
    ASSERT_TRUE(waitForListeners({{"/one", 0}})) << feeding.stderrText();
    const std::string root = curl("root", "/");
    EXPECT_THAT(root, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(root, HasSubstr("<title>Tavlocast Status</title>"));
    EXPECT_THAT(root, HasSubstr("Aliased Station"));
    EXPECT_EQ(std::string::npos, server->output().find("Alias rule ignored")) << server->output();
}

TEST_F(StatusPagesTest, BrokenTemplateAnswers500AndTheServerGoesOn) {
    writeFile(tree.templates() / "icecast-status.html", "<p>{{ streams }}</p>\n<p>{{ no_such_value }}</p>\n");
    startServer(mountXml("/one"));
    for (int i = 0; i < 2; ++i) {
        EXPECT_THAT(curl("broken", "/status.xsl"), StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
    }
    EXPECT_THAT(curl("after", "/status-json.xsl"), StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(waitUntil(
        [&] {
            return readFile(tree.log() / "error.log").find("Error rendering icecast-status.html template:") !=
                       std::string::npos &&
                   readFile(tree.log() / "error.log").find("(Line 2, column") != std::string::npos;
        },
        15s));

    // A template that is missing altogether.
    std::filesystem::remove(tree.templates() / "icecast-status.html");
    EXPECT_THAT(curl("missing", "/status.xsl"), StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
    EXPECT_THAT(curl("after-missing", "/status-json.xsl"), StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(StatusPagesTest, HealthPagesWithAndWithoutTheHealthPassword) {
    startServer(mountXml("/open") + mountXml("/guarded", "<health-password>beat</health-password>") + mountXml("/idle"),
                true, "adminpw", "<health-password>pulse</health-password>");
    encoder("enc-open", "/open", {});
    encoder("enc-guarded", "/guarded", {});
    ASSERT_TRUE(waitForListeners({{"/open", 0}, {"/guarded", 0}}));

    struct Row {
        const char* label;
        const char* path;
        std::vector<std::string> extra;
        const char* statusLine;
    };
    const Row rows[] = {
        {"GET without credentials", "/health", {}, "HTTP/1.1 401 Unauthorized\r\n"},
        {"HEAD without credentials", "/health", {"-I"}, "HTTP/1.1 401 Unauthorized\r\n"},
        {"wrong password", "/health", {"-u", "ops:wrong"}, "HTTP/1.1 401 Unauthorized\r\n"},
        {"any user with the password", "/health", {"-u", "ops:pulse"}, "HTTP/1.1 200 OK\r\n"},
        {"HEAD with the password", "/health", {"-I", "-u", "x:pulse"}, "HTTP/1.1 200 OK\r\n"},
        {"mount without its own password", "/open/health", {}, "HTTP/1.1 200 OK\r\n"},
        {"mount password missing", "/guarded/health", {}, "HTTP/1.1 401 Unauthorized\r\n"},
        {"server password on the mount", "/guarded/health", {"-u", "x:pulse"}, "HTTP/1.1 401 Unauthorized\r\n"},
        {"mount password", "/guarded/health", {"-u", "x:beat"}, "HTTP/1.1 200 OK\r\n"},
        {"mount without a source", "/idle/health", {}, "HTTP/1.1 404 Not Found\r\n"},
        {"unconfigured mount", "/nowhere/health", {}, "HTTP/1.1 404 Not Found\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string answer = curl("health", row.path, row.extra);
        EXPECT_THAT(answer, StartsWith(row.statusLine));
        if (std::string(row.statusLine).find("401") != std::string::npos) {
            EXPECT_THAT(answer, HasSubstr("WWW-Authenticate: Basic realm=\"TAVL Health\" domain=/health\r\n"));
        }
    }
    const json summary = json::parse(bodyOf(curl("summary", "/health", {"-u", ":pulse"})));
    EXPECT_EQ(summary.at("total_source_count"), 2);
    EXPECT_EQ(summary.at("mount_pools").at("default").at("listener_count"), 0);
    // The codec shows once the source's first frames have been recognised.
    json mount;
    EXPECT_TRUE(waitUntil(
        [&] {
            mount = json::parse(bodyOf(curl("mount", "/open/health")));
            return mount.at("format").at("codec") == "MP3";
        },
        10s, 200ms))
        << mount.dump();
    EXPECT_EQ(mount.at("listener_count"), 0);
}

// A hashed administrator password is derived off the event loop in a bounded queue: a burst of wrong
// logins is answered 401 or, past the queue's bound, 503 at once, while other requests are served.
TEST_F(StatusPagesTest, BurstOfWrongHashedAdminLoginsLeavesOtherRequestsServed) {
    startServer(mountXml("/one"), true, hashPassword("adminpw"));
    ChildProcess burst(tree.root(), "burst", "python3",
                       {(tree.root() / "burst.py").string(), std::to_string(port), "200", "admin:wrong"});
    ASSERT_EQ(0, burst.wait(120s)) << burst.stderrText();
    const json result = json::parse(burst.stdoutText());
    std::cout << "probe answered in " << result.at("probe_seconds") << " s during a burst of 200 logins that took "
              << result.at("burst_seconds") << " s\n";
    EXPECT_EQ(result.at("probe"), 200);
    int refused = 0;
    int busy = 0;
    for (const auto& status : result.at("logins")) {
        refused += status == 401 ? 1 : 0;
        busy += status == 503 ? 1 : 0;
    }
    EXPECT_EQ(refused + busy, 200);
    EXPECT_GT(busy, 0);
    EXPECT_GT(refused, 0);

    // The burst's address is locked out by its failed logins; from another address the right password
    // still gets in (once the queue has room again).
    EXPECT_THAT(curl("locked", "/admin/stats", {"-u", "admin:adminpw"}), StartsWith("HTTP/1.1 429 "));
    ASSERT_TRUE(waitUntil([&] { return curl("right", "/admin/stats", {"-u", "admin:adminpw", "--interface", "127.0.0.2"})
                                           .rfind("HTTP/1.1 200", 0) == 0; },
                          30s, 500ms));
    // A remembered pair answers without a new derivation.
    EXPECT_THAT(curl("again", "/admin/listmounts", {"-u", "admin:adminpw", "--interface", "127.0.0.2"}),
                StartsWith("HTTP/1.1 200 OK\r\n"));
}

// Wrong passwords were answered without limit, so a password could be guessed at thousands a second.
TEST_F(StatusPagesTest, TenFailedLoginsLockOutOnlyThatAddressOnEveryPasswordRoute) {
    startServer(mountXml("/one"), true, "adminpw", "<health-password>healthpw</health-password>");
    encoder("enc-one", "/one", {});
    ASSERT_TRUE(waitForListeners({{"/one", 0}}));
    const std::vector<std::string> from2 = {"--interface", "127.0.0.2"};
    const auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // Nine wrong logins from 127.0.0.3, whose count a success elsewhere must not reset.
    for (int i = 0; i < 9; ++i) {
        EXPECT_THAT(curl("third-" + std::to_string(i), "/admin/stats", {"-u", "admin:guess", "--interface", "127.0.0.3"}),
                    StartsWith("HTTP/1.1 401 "));
    }
    // Ten wrong ones from 127.0.0.2, spread over the routes that check a password.
    const std::vector<std::pair<std::string, std::vector<std::string>>> wrong = {
        {"/admin/stats", {"-u", "admin:guess"}},
        {"/admin/listmounts", {"-u", "nobody:guess"}},
        {"/admin/listclients?mount=/one", {"-u", "source:guess"}},
        {"/health", {"-u", "any:guess"}},
        {"/admin/metadata?mount=/one&mode=updinfo&song=x", {"-u", "source:guess"}},
        {"/one/manage", {"-u", "source:guess", "--data", "action=kick"}},
        {"/admin/stats", {"-u", "admin:guess2"}},
        {"/admin/stats", {"-u", "admin:guess3"}},
        {"/admin/stats", {"-u", "admin:guess4"}},
        {"/admin/stats", {"-u", "admin:guess5"}},
    };
    for (std::size_t i = 0; i < wrong.size(); ++i) {
        SCOPED_TRACE(wrong[i].first);
        EXPECT_THAT(curl("wrong-" + std::to_string(i), wrong[i].first, with(wrong[i].second, from2)),
                    StartsWith("HTTP/1.1 401 "));
    }
    // Now every password route refuses 127.0.0.2 with 429, even with the right credentials.
    const std::vector<std::pair<std::string, std::vector<std::string>>> right = {
        {"/admin/stats", {"-u", "admin:adminpw"}},
        {"/admin/listclients?mount=/one", {"-u", "source:hackme"}},
        {"/health", {"-u", "any:healthpw"}},
        {"/admin/metadata?mount=/one&mode=updinfo&song=x", {"-u", "source:hackme"}},
        {"/one/manage", {"-u", "source:hackme", "--data", "action=kick"}},
        {"/two", {"-u", "source:hackme", "-X", "PUT", "-H", "Content-Type: audio/mpeg", "--data-binary", "x"}},
    };
    for (std::size_t i = 0; i < right.size(); ++i) {
        SCOPED_TRACE(right[i].first);
        const std::string answer = curl("locked-" + std::to_string(i), right[i].first, with(right[i].second, from2));
        EXPECT_THAT(answer, StartsWith("HTTP/1.1 429 Too Many Requests\r\n"));
        const auto at = answer.find("\r\nRetry-After: ");
        ASSERT_NE(std::string::npos, at) << answer;
        const int seconds = std::atoi(answer.c_str() + at + 15);
        EXPECT_GE(seconds, 1);
        EXPECT_LE(seconds, 60);
    }
    // Routes without a password still answer it.
    EXPECT_THAT(curl("open", "/status-json.xsl", from2), StartsWith("HTTP/1.1 200 OK\r\n"));
    // The other addresses are not affected, and 127.0.0.1's success leaves 127.0.0.3's count as it was.
    EXPECT_THAT(curl("other-right", "/admin/stats", {"-u", "admin:adminpw"}), StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(curl("other-wrong", "/admin/stats", {"-u", "admin:guess"}), StartsWith("HTTP/1.1 401 "));
    EXPECT_THAT(curl("third-last", "/admin/stats", {"-u", "admin:guess", "--interface", "127.0.0.3"}),
                StartsWith("HTTP/1.1 401 "));
    EXPECT_THAT(curl("third-locked", "/admin/stats", {"-u", "admin:adminpw", "--interface", "127.0.0.3"}),
                StartsWith("HTTP/1.1 429 "));
    EXPECT_THAT(server->output(), HasSubstr("10 failed logins from 127.0.0.2 within 60 s"));
}

// A browser's login (a challenge, then the credentials) goes on while another address is locked out.
TEST_F(StatusPagesTest, ChromiumLogsIntoTheAdminPagesWhileAnotherAddressIsLockedOut) {
    const std::string chromium = "/usr/lib/chromium/chromium";
    if (!std::filesystem::exists(chromium)) {
        if (std::getenv("TAVL_CI") != nullptr) {
            FAIL() << "chromium is needed";
        }
        GTEST_SKIP() << "chromium is needed";
    }
    startServer(mountXml("/one"));
    encoder("enc-one", "/one", {"-ice_name", "Locked Out Test"});
    ASSERT_TRUE(waitForListeners({{"/one", 0}}));
    for (int i = 0; i < 10; ++i) {
        EXPECT_THAT(curl("guess-" + std::to_string(i), "/admin/stats", {"-u", "admin:guess", "--interface", "127.0.0.2"}),
                    StartsWith("HTTP/1.1 401 "));
    }
    ASSERT_THAT(curl("locked", "/admin/stats", {"-u", "admin:adminpw", "--interface", "127.0.0.2"}),
                StartsWith("HTTP/1.1 429 "));
    const std::string page = "http://admin:adminpw@127.0.0.1:" + std::to_string(port) + "/admin/stats";
    ChildProcess dump(tree.root(), "chromium-admin", chromium,
                      {"--headless=new", "--no-sandbox", "--disable-gpu",
                       "--user-data-dir=" + (tree.root() / "chromium").string(), "--dump-dom", page});
    ASSERT_TRUE(dump.waitFor(60s).has_value()) << "chromium did not finish";
    const std::string dom = dump.stdoutText();
    EXPECT_THAT(dom, HasSubstr("Locked Out Test")) << dom;
    EXPECT_THAT(dom, Not(HasSubstr("Unauthorized")));
    EXPECT_THAT(dom, Not(HasSubstr("Too Many Requests")));
    // The access log shows the admin's answer as 200.
    EXPECT_TRUE(waitUntil([&] { return readFile(tree.log() / "access.log").find("\"GET /admin/stats HTTP/1.1\" 200") !=
                                       std::string::npos; },
                          5s))
        << readFile(tree.log() / "access.log");
}

} // namespace
