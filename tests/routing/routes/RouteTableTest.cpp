// The route table over a fake exchange: which codes have a route, what a code without one and a status
// document with the emulation off are answered, the order of the GET chain, and which requests count as
// listeners; and the step a request takes before any route.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServerConfig.h"
#include "routing/RouteTable.h"
#include "routing/routes/MountRouteTest.h"
#include "support/TestSupport.h"

namespace {

using tavl::test::FakeExchange;

TEST(RouteForCodeTest, EveryRequestCodeButBadRequestHasARoute) {
    struct Row {
        RequestCode code;
        // Expected value of the route's own flag. StatusDocumentsExistOnlyWithTheEmulation shows
        // its effect on three of the codes marked true here: a 404 while icecastStatusPage is off.
        bool statusDocument;
    };
    const Row rows[] = {
        {RequestCode::Source, false},        {RequestCode::LegacyMetadata, false}, {RequestCode::ModernMetadata, false},
        {RequestCode::Get, false},           {RequestCode::SSEMetadata, false},    {RequestCode::CORSPreflight, false},
        {RequestCode::MetadataHistory, false}, {RequestCode::MountHealth, false},  {RequestCode::PlaylistM3U, false},
        {RequestCode::PlaylistPLS, false},   {RequestCode::PlaylistXSPF, false},   {RequestCode::StatusJSON, true},
        {RequestCode::StatusXSL, true},      {RequestCode::ListClients, true},     {RequestCode::ListMounts, true},
        {RequestCode::Stats, true},          {RequestCode::Manage, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.code));
        const CodeRoute* route = routeForCode(row.code);
        // The lines below dereference the route, so a missing one has to end the test here instead
        // of only being noted.
        ASSERT_NE(route, nullptr);
        // Comparing the code as well catches a lookup that hands back some other entry of the
        // table.
        EXPECT_EQ(route->code, row.code);
        EXPECT_NE(route->entry, nullptr);
        EXPECT_EQ(route->statusDocument, row.statusDocument);
    }
    // A null pointer is the table's way of saying that a code has no route.
    // CodeWithoutARouteIsABadRequest shows what runRouteFor makes of it: a 400.
    EXPECT_EQ(routeForCode(RequestCode::BadRequest), nullptr);
}

class RouteTableTest : public tavl::test::MountRouteTest {
  protected:
    void SetUp() override {
        MountRouteTest::SetUp();
        root = tree.root() / "web";
        std::filesystem::create_directories(root);
        // Files that an earlier entry of the chain must win over.
        for (const char* name : {"favicon.ico", "health", "page.html", "relayed", "backup"}) {
            // page.html is the one name here that the chain test expects to be sent. The files
            // health, favicon.ico and relayed exist so that a wrong order shows up as a sentFile
            // instead of passing as a 404.
            tavl::test::writeFile(root / name, "file");
        }
        config.apply([&](ServerConfig& c) {
            c.webroot = root.string();
            // The chain test asks for /health with nothing but a path and expects 200, so no
            // password may be configured.
            c.healthPassword.clear();
        });
    }

    // Each call gets a new exchange, so its answers and counters start fresh. The services and the
    // config are shared by all calls within a test, so what the services record adds up from one
    // call to the next.
    std::shared_ptr<FakeExchange> run(RequestCode code, const std::string& path) {
        auto exchange = FakeExchange::forPath(path);
        runRouteFor(code, *exchange, services);
        return exchange;
    }

    tavl::test::TempTree tree;
    std::filesystem::path root;
};

TEST_F(RouteTableTest, CodeWithoutARouteIsABadRequest) {
    const auto exchange = run(RequestCode::BadRequest, "/anything");
    EXPECT_EQ(exchange->answer().status, 400);
    EXPECT_FALSE(exchange->sentFile);
}

TEST_F(RouteTableTest, StatusDocumentsExistOnlyWithTheEmulation) {
    // The path stays the same for all three codes because runRouteFor is told the code and does
    // not work it out from the path.
    for (const RequestCode code : {RequestCode::StatusJSON, RequestCode::ListMounts, RequestCode::Stats}) {
        SCOPED_TRACE(static_cast<int>(code));
        // The flag is flipped between two requests on the same services, so it has to be read for
        // each request and not once at start.
        config.apply([](ServerConfig& c) { c.icecastStatusPage = false; });
        const auto off = run(code, "/status-json.xsl");
        EXPECT_EQ(off->answer().status, 404);
        // The 404 comes before the route's own credential check. A document that is switched off
        // must not ask for a password first.
        EXPECT_EQ(off->credentialChecks, 0);

        config.apply([](ServerConfig& c) { c.icecastStatusPage = true; });
        const auto on = run(code, "/status-json.xsl");
        // Exactly one answer, which also makes front() valid. Its status is left open apart from
        // 404, since this test is about the document existing and not about what it says.
        ASSERT_EQ(on->answers.size(), 1u);
        EXPECT_NE(on->answers.front().status, 404);
    }
}

TEST_F(RouteTableTest, GetChainTakesTheFirstEntryThatWantsThePath) {
    MountConfig& relay = setMount("/relayed");
    relay.relayEnabled = true;
    relay.relayUrl = "http://127.0.0.1:9/up";
    // Only /backup has a source, and /live names it as its fallback. The playlist of /live can
    // therefore be answered only by following the chain from one mount to the other.
    setMount("/live", "/backup");
    setMount("/backup");
    addSegmentingSource("/backup");

    // Server health is answered by its route, not by the file of that name.
    const auto health = run(RequestCode::Get, "/health");
    EXPECT_FALSE(health->sentFile);
    EXPECT_EQ(health->answer().status, 200);
    EXPECT_EQ(health->answer().contentTypeLine, CONTENT_TYPE_JSON);

    // The favicon is never a file of the web root.
    const auto favicon = run(RequestCode::Get, "/favicon.ico");
    EXPECT_FALSE(favicon->sentFile);
    // The file exists in the web root, so this 404 shows that the request does not fall through to
    // the file entry.
    EXPECT_EQ(favicon->answer().status, 404);

    // A relay mount starts its relay before the file of its name is looked at.
    const auto listener = run(RequestCode::Get, "/relayed");
    EXPECT_FALSE(listener->sentFile);
    // The whole list is compared: neither of the two requests before asked for a relay, and this
    // one asked exactly once.
    EXPECT_EQ(services.relaysAsked, std::vector<std::string>{"/relayed"});

    // An HLS playlist of a mount whose chain reaches a segmenting source.
    const auto playlist = run(RequestCode::Get, "/live/hls.m3u8");
    EXPECT_FALSE(playlist->sentFile);
    EXPECT_EQ(playlist->answer().contentTypeLine, CONTENT_TYPE_MPEGURL);

    // Anything else is a file of the web root.
    const auto page = run(RequestCode::Get, "/page.html");
    ASSERT_TRUE(page->sentFile);
    EXPECT_EQ(page->sentFile->path, std::filesystem::canonical(root / "page.html").string());
    // The file entry ends the chain, so a path that nothing wants and that names no file gets its
    // 404 there.
    EXPECT_EQ(run(RequestCode::Get, "/missing.html")->answer().status, 404);
}

TEST_F(RouteTableTest, ListenerRequestsAreStreamsPlaylistsSegmentsAndSubscriptions) {
    // One mount is configured but has no source, the other has a source but no configuration.
    // Either is enough to make a GET for it a listener.
    setMount("/configured");
    addSource("/unconfigured-live");
    struct Row {
        RequestCode code;
        const char* path;
        bool listener;
    };
    // The code counts before the path: a subscription is a listener even on /nothing, while SOURCE
    // and mount health are none on the same /configured that makes a GET one. The two HLS paths
    // name mounts that do not exist here, so their form alone decides.
    const Row rows[] = {
        {RequestCode::Get, "/configured", true},
        {RequestCode::Get, "/unconfigured-live", true},
        {RequestCode::Get, "/any/hls.m3u8", true},
        {RequestCode::Get, "/hls/any/segment.ts", true},
        {RequestCode::SSEMetadata, "/nothing", true},
        {RequestCode::Get, "/health", false},
        {RequestCode::Get, "/page.html", false},
        {RequestCode::Source, "/configured", false},
        {RequestCode::MountHealth, "/configured", false},
        {RequestCode::StatusJSON, "/configured", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(isListenerRequest(row.code, row.path, services), row.listener);
    }
}

TEST(DecideDispatchTest, TheHeadsFramingAndTheReserveDecideBeforeAnyRoute) {
    using V = HeadVerdict;
    using S = DispatchStep;
    struct Row {
        const char* label;
        // The number is the body length that goes with V::Length; the other verdicts carry 0.
        HeadDecision framing;
        RequestCode code;
        bool listenerOnReserve;
        DispatchStep step;
    };
    // The rows fix an order: a refused head first, then the reserve, then the body, then the
    // route. A GET with five bytes of body is ListenersFull on the reserve and PassOverBody off
    // it, and with a length of 0 it goes straight to Route. Source, ModernMetadata and Manage read
    // their bodies themselves, so passing over the body first would leave them nothing to read.
    const Row rows[] = {
        {"framing read two ways", {V::BadRequest, 0}, RequestCode::Get, false, S::RefuseHead},
        {"a refused head before the reserve", {V::BadRequest, 0}, RequestCode::Get, true, S::RefuseHead},
        {"another version", {V::VersionNotSupported, 0}, RequestCode::Source, false, S::RefuseHead},
        {"a listener on the reserve", {V::NoBody, 0}, RequestCode::Get, true, S::ListenersFull},
        {"a listener on the reserve, before its body", {V::Length, 5}, RequestCode::Get, true, S::ListenersFull},
        {"a GET's body", {V::Length, 5}, RequestCode::Get, false, S::PassOverBody},
        {"a chunked body of a status document", {V::Chunked, 0}, RequestCode::StatusJSON, false, S::PassOverBody},
        {"an empty body is none", {V::Length, 0}, RequestCode::Get, false, S::Route},
        {"a source takes its body", {V::Chunked, 0}, RequestCode::Source, false, S::Route},
        {"a metadata form takes its body", {V::Length, 10}, RequestCode::ModernMetadata, false, S::Route},
        {"the manage API takes its body", {V::Length, 10}, RequestCode::Manage, false, S::Route},
        {"no body", {V::NoBody, 0}, RequestCode::Get, false, S::Route},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.step, decideDispatch(row.framing, row.code, row.listenerOnReserve));
    }
}

} // namespace
