// The status-document routes over a fake exchange: status-json.xsl and the HTML status page list the
// visible live mounts with the answering socket's URLs, and the admin XML documents answer only the
// credentials their check accepts.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MountConfig.h"
#include "ServerConfig.h"
#include "routing/routes/FakeExchange.h"
#include "routing/routes/StatusRoutes.h"
#include "support/ConfigOverride.h"
#include "support/SourceFixtures.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tavl::test::FakeExchange;
using tavl::test::FakeRouteServices;

class StatusRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        config.apply([](ServerConfig& c) {
            c.hostname = "radio.example";
            // Turns up again as the host field and inside each listen URL that the tests below
            // expect.
            c.mounts.clear();
        });
        // The two mounts differ only in the hidden flag, and both get an idle source, so a
        // document that leaves out /secret does so because of that flag.
        setMount("/live", false);
        setMount("/secret", true);
        services.sourceMap.setSource("/live", tavl::test::makeIdleSource("/live"));
        services.sourceMap.setSource("/secret", tavl::test::makeIdleSource("/secret"));
        services.answering = {true, 8443, std::chrono::system_clock::now()};
    }

    void TearDown() override {
        // Stays empty in tests that never call useStatusTemplate; then there is no folder to
        // remove.
        if (!tree.empty()) {
            std::filesystem::remove_all(tree);
        }
    }

    void setMount(const std::string& name, bool hidden) {
        auto mount = std::make_shared<MountConfig>();
        mount->name = name;
        mount->hidden = hidden;
        config.apply([&](ServerConfig& c) { c.mounts[name] = mount; });
    }

    // A web root whose templates folder beside it holds the status page's template (none when empty).
    void useStatusTemplate(const std::string& text) {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/status-routes-XXXXXX";
        // A gtest ASSERT returns from the function it stands in, so this helper has to return
        // void. A failure here ends the helper and not the test that called it.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // Stored before anything is created inside, so TearDown can remove the folder even if a
        // later step fails.
        tree = pattern;
        std::filesystem::create_directories(tree / "webroot");
        std::filesystem::create_directories(tree / "templates");
        if (!text.empty()) {
            // The stream is a temporary that closes at the end of this statement, so the text is
            // on disk before a route reads it.
            std::ofstream(tree / "templates" / "icecast-status.html") << text;
        }
        config.apply([this](ServerConfig& c) { c.webroot = (tree / "webroot").string(); });
    }

    tavl::test::ConfigOverride config;
    FakeRouteServices services;
    std::filesystem::path tree;
};

TEST_F(StatusRoutesTest, StatusJSONListsVisibleMountsWithTheAnsweringSocketsURL) {
    auto exchange = FakeExchange::forPath("/status-json.xsl");
    handleIcecastStatusJSONPage(*exchange, services);
    const auto& answer = exchange->answer();
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentTypeLine, CONTENT_TYPE_JSON);
    // at() throws on a missing key, so a document without icestats fails the test instead of
    // yielding an empty value.
    const auto icestats = nlohmann::json::parse(answer.body).at("icestats");
    EXPECT_EQ(icestats.at("host"), "radio.example");
    // One visible source is an object, not a list of one.
    ASSERT_TRUE(icestats.at("source").is_object());
    EXPECT_EQ(icestats.at("source").at("mount"), "/live");
    EXPECT_EQ(icestats.at("source").at("listenurl"), "https://radio.example:8443/live");
}

TEST_F(StatusRoutesTest, StatusPageRendersTheOperatorsTemplateForVisibleMounts) {
    // Lines that begin with ## are template statements. The loop writes one bracketed line for
    // each stream, and html_encode runs inside it to show that the template can call it.
    useStatusTemplate("## for s in streams\n[{{ s.mount }} {{ html_encode(\"<&>\") }}]\n## endfor\n");
    auto exchange = FakeExchange::forPath("/status.xsl");
    handleIcecastStatusXMLPage(*exchange, services);
    const auto& answer = exchange->answer();
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentTypeLine, CONTENT_TYPE_XML);
    // Each character is encoded once: the & becomes &amp;, and the & of &lt; is not encoded again.
    EXPECT_THAT(answer.body, HasSubstr("[/live &lt;&amp;&gt;]"));
    EXPECT_THAT(answer.body, Not(HasSubstr("/secret")));
}

TEST_F(StatusRoutesTest, StatusPageWithoutItsTemplateIsAnInternalError) {
    struct Row {
        const char* label;
        const char* templateText;
    };
    // An empty text writes no file, and the second text is a loop without its list, which cannot
    // be parsed. Both end in a 500 with an empty body, so no template error text reaches the
    // client.
    const Row rows[] = {
        {"missing template", ""},
        {"broken template", "{% for s in %}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        useStatusTemplate(row.templateText);
        auto exchange = FakeExchange::forPath("/status.xsl");
        handleIcecastStatusXMLPage(*exchange, services);
        EXPECT_EQ(exchange->answer().status, 500);
        EXPECT_EQ(exchange->answer().body, "");
        // Each row makes a folder of its own and TearDown knows only the last one, so this row's
        // folder is removed here. Clearing the path then tells TearDown that nothing is left.
        std::filesystem::remove_all(tree);
        tree.clear();
    }
}

TEST_F(StatusRoutesTest, AdminDocumentsAnswerTheChallengeWhenTheCheckRefuses) {
    struct Row {
        const char* label;
        const char* query;
        void (*route)(Exchange&, RouteServices&);
    };
    // listclients needs its mount in the query: without one it answers 404 before any credentials
    // are checked, and the 401 would not be reached.
    const Row rows[] = {
        {"listclients", "mount=/live", &handleIcecastListClients},
        {"listmounts", "", &handleIcecastListMounts},
        {"stats", "", &handleIcecastStats},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto exchange = FakeExchange::forPath("/admin/doc");
        exchange->request.queryString = row.query;
        exchange->credentialsAccepted = false;
        row.route(*exchange, services);
        const auto& answer = exchange->answer();
        EXPECT_EQ(answer.status, 401);
        // ElementsAre demands exactly this one extra header.
        EXPECT_THAT(answer.extraHeaders, ::testing::ElementsAre("WWW-Authenticate: Basic realm=\"Icecast2 Server\""));
    }
}

TEST_F(StatusRoutesTest, AdminDocumentsListTheLiveSources) {
    auto mounts = FakeExchange::forPath("/admin/listmounts");
    handleIcecastListMounts(*mounts, services);
    ASSERT_EQ(mounts->answer().status, 200);
    EXPECT_EQ(mounts->answer().contentTypeLine, CONTENT_TYPE_XML);
    EXPECT_THAT(mounts->answer().body, HasSubstr("<source mount=\"/live\">"));
    // The admin documents show hidden mounts too.
    EXPECT_THAT(mounts->answer().body, HasSubstr("<source mount=\"/secret\">"));

    auto stats = FakeExchange::forPath("/admin/stats");
    handleIcecastStats(*stats, services);
    ASSERT_EQ(stats->answer().status, 200);
    // Hidden mounts are counted as well: /live and /secret make 2.
    EXPECT_THAT(stats->answer().body, HasSubstr("<sources>2</sources>"));
    EXPECT_THAT(stats->answer().body, HasSubstr("<host>radio.example</host>"));
    EXPECT_THAT(stats->answer().body, HasSubstr("<listenurl>https://radio.example:8443/live</listenurl>"));
}

TEST_F(StatusRoutesTest, ListClientsNeedsAMountAndChecksTheCredentialsOfThatMount) {
    auto without = FakeExchange::forPath("/admin/listclients");
    handleIcecastListClients(*without, services);
    EXPECT_EQ(without->answer().status, 404);
    // The credentials are checked for the mount in the query, so without a mount there is nothing
    // to check them against and the 404 comes first.
    EXPECT_EQ(without->credentialChecks, 0);

    auto with = FakeExchange::forPath("/admin/listclients");
    with->request.queryString = "mount=/live";
    handleIcecastListClients(*with, services);
    // The fake keeps the mount that the check was made for; it must be the one from the query and
    // not the path of the document.
    EXPECT_EQ(with->authenticatedMount, "/live");
    EXPECT_EQ(with->answer().status, 200);
    EXPECT_THAT(with->answer().body, HasSubstr("/live"));
}

} // namespace
