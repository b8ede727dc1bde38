// The status documents built from sources, listeners, settings and the health checker, compared byte for
// byte. Sources have no connections; times are fixed and shown in UTC.

#include "routing/StatusJSON.h"

#include "MountConfig.h"
#include "ServerConfig.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "StreamingException.h"
#include "listener/HTTPListenerSession.h"
#include "stream/HTTPSourceSession.h"
#include "stream/SourceMetadata.h"
#include "support/SourceFixtures.h"
#include "support/ConfigOverride.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using std::chrono::system_clock;

// 2023-11-14 22:13:20 UTC plus the given nanoseconds.
system_clock::time_point fixedTime(int64_t extraNanoseconds = 0) {
    // The sum is in nanoseconds, and the cast brings it to the clock's own tick, which is coarser
    // on some standard libraries and would not convert implicitly. In nanoseconds the base is
    // 1.7e18, well below the 64-bit limit of about 9.2e18.
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(1700000000) + std::chrono::nanoseconds(extraNanoseconds)));
}

// The entries are taken by value so that their texts can be moved into the new map; the keys of a
// std::map are const and are copied.
std::shared_ptr<SourceMetadataMap> statusMetadataOf(std::map<std::string, std::string> entries) {
    auto map = std::make_shared<SourceMetadataMap>();
    for (auto& [key, value] : entries) {
        (*map)[key] = std::move(value);
    }
    return map;
}

// GoogleTest builds a new fixture for each test, so sources, registry and listener ids start
// empty. The idle server is not a member but is reached through a function, so a test that changes
// more of it than SetUp resets must put that back itself.
class StatusJSONTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The expected texts end in "+0000", so the zone is fixed before any time is formatted.
        // The last argument of setenv replaces a zone already set, and tzset makes the C library
        // read it.
        setenv("TZ", "UTC", 1);
        tzset();
        // Everything that reaches the documents is pinned here. With the bandwidth limit at zero
        // and the health URL and version empty, the health document leaves out bandwidth_mbps,
        // rr_status_ok and config_version.
        config.apply([](ServerConfig& c) {
            c.mounts.clear();
            c.hostname = "radio.example";
            c.bandwidthLimitMbps.store(0);
            c.rrHealthUrl.clear();
            c.configVersion.clear();
            c.loadedAt = fixedTime();
        });
        // This is the time shown as server_start, which would otherwise vary from run to run.
        tavl::test::idleServer().startTime = fixedTime();
    }

    // The mount name goes both into the object and into the key of the map. Calling this again
    // with the same name replaces the earlier settings.
    void configureMount(const std::string& name, bool hidden = false, const std::string& pool = "default") {
        auto mount = std::make_shared<MountConfig>();
        mount->name = name;
        mount->hidden = hidden;
        mount->pool = pool;
        config.apply([&](ServerConfig& c) { c.mounts[name] = mount; });
    }

    // Registers the source without configuring its mount; the two are separate so that a test can
    // have one without the other. The returned pointer is the registered source, so later changes
    // to it, such as its codec or connect time, show up in the documents.
    std::shared_ptr<HTTPSourceSession> addSource(const std::string& mount, int32_t bitrate, int32_t channels,
                                                 int32_t sampleRate,
                                                 std::map<std::string, std::string> headers = {}) {
        auto source = tavl::test::makeIdleSource(mount);
        // Tests pass the header names in lower case, as in "content-type", the spelling under
        // which the documents pick them up.
        source->requestHeaders = std::move(headers);
        source->bitrate = bitrate;
        source->channels = channels;
        source->sampleRate = sampleRate;
        source->connectTime = fixedTime();
        sources.setSource(mount, source);
        return source;
    }

    // The listeners have no connection behind them: the socket is made from a null TLS context,
    // and only their place in the registry matters, since the listener counts come from there.
    void addListeners(const std::shared_ptr<HTTPSourceSession>& source, int count) {
        for (int i = 0; i < count; ++i) {
            HTTPStreamingServer& server = tavl::test::idleServer();
            Request request = internalRequest("GET " + source->mountName + " HTTP/1.1", source->mountName);
            // The counter belongs to the fixture, not to this call, so listeners added to
            // different sources in one test never share an id. The first id is 1.
            request.listenerId = ++nextListenerId;
            auto listener = std::make_shared<HTTPListenerSession>(
                tls_socket_t(server.ioContext, nullptr, false), server.ioContext, server.strand, &server, source, 0,
                false, std::move(request), std::string("10.0.0.1"), StartMode::LiveEdge);
            // A failed ASSERT returns from this helper only; the calling test goes on with too few
            // listeners, although it is already marked as failed.
            ASSERT_TRUE(registry.addListener(listener));
        }
    }

    // Declared first and therefore destroyed last, after the registry and the sources.
    tavl::test::ConfigOverride config;
    uint64_t nextListenerId = 0;
    SourceSessionMap sources;
    // Declared last so that it releases its listeners before the sources go.
    ListenerRegistry registry;
};

TEST_F(StatusJSONTest, IcestatsWithoutSourcesHasEveryScalarAndAnEmptySourceList) {
    // The comparison is on text, so the indentation of four blanks, the alphabetical order of the
    // members and the missing final newline are part of what is checked.
    EXPECT_EQ(buildIcestatsJSON(tavl::test::idleServer(), registry, sources), R"({
    "icestats": {
        "admin": "",
        "host": "radio.example",
        "location": "Earth",
        "server_id": "TAVL",
        "server_start": "Tue, 14 Nov 2023 22:13:20 +0000",
        "server_start_iso8601": "2023-11-14T22:13:20+0000",
        "source": []
    }
})");
}

// A hidden mount and a mount without settings are left out; a source without description headers keeps
// every member with empty texts; stream parameters are numbers.
TEST_F(StatusJSONTest, IcestatsListsVisibleConfiguredSourcesInMountOrder) {
    configureMount("/live");
    configureMount("/bare");
    configureMount("/hidden", true);
    // Added before "/bare" but expected after it, since the list follows mount names and not the
    // order of arrival. The ice-bitrate header says 96 while the source's own value is 128, and
    // the document must show 128.
    auto live = addSource("/live", 128, 2, 44100,
                          {{"content-type", "audio/mpeg"},
                           {"ice-genre", "Jazz"},
                           {"ice-name", "Late Jazz"},
                           {"ice-description", "After hours"},
                           {"ice-url", "http://jazz.example"},
                           {"ice-bitrate", "96"}});
    live->setMetadataForTest("Miles – Blue", std::make_shared<SourceMetadataMap>());
    // Half a second past the base time is still printed as 22:13:20, because both time formats
    // stop at whole seconds.
    live->connectTime = fixedTime(500000000);
    addListeners(live, 2);
    auto bare = addSource("/bare", 64, 1, 22050);
    // 60,000,000,000 nanoseconds are one minute, which moves stream_start to 22:14:20 and shows
    // that it belongs to the source, not to the server.
    bare->connectTime = fixedTime(60000000000);
    addSource("/hidden", 128, 2, 44100);
    // This mount was never configured, so the source is skipped without an error; the health
    // document treats the same case differently.
    addSource("/unconfigured", 128, 2, 44100);

    EXPECT_EQ(buildIcestatsJSON(tavl::test::idleServer(), registry, sources), R"({
    "icestats": {
        "admin": "",
        "host": "radio.example",
        "location": "Earth",
        "server_id": "TAVL",
        "server_start": "Tue, 14 Nov 2023 22:13:20 +0000",
        "server_start_iso8601": "2023-11-14T22:13:20+0000",
        "source": [
            {
                "audio_info": "",
                "dummy": null,
                "genre": "",
                "ice-bitrate": 64,
                "ice-channels": 1,
                "ice-samplerate": 22050,
                "listeners": 0,
                "listenurl": "http://radio.example/bare",
                "m3u_url": "http://radio.example/bare/listen.m3u",
                "mount": "/bare",
                "pls_url": "http://radio.example/bare/listen.pls",
                "server_description": "",
                "server_name": "",
                "server_type": "",
                "server_url": "",
                "stream_start": "Tue, 14 Nov 2023 22:14:20 +0000",
                "stream_start_iso8601": "2023-11-14T22:14:20+0000",
                "title": "",
                "xspf_url": "http://radio.example/bare/listen.xspf"
            },
            {
                "audio_info": "",
                "dummy": null,
                "genre": "Jazz",
                "ice-bitrate": 128,
                "ice-channels": 2,
                "ice-samplerate": 44100,
                "listeners": 2,
                "listenurl": "http://radio.example/live",
                "m3u_url": "http://radio.example/live/listen.m3u",
                "mount": "/live",
                "pls_url": "http://radio.example/live/listen.pls",
                "server_description": "After hours",
                "server_name": "Late Jazz",
                "server_type": "audio/mpeg",
                "server_url": "http://jazz.example",
                "stream_start": "Tue, 14 Nov 2023 22:13:20 +0000",
                "stream_start_iso8601": "2023-11-14T22:13:20+0000",
                "title": "Miles – Blue",
                "xspf_url": "http://radio.example/live/listen.xspf"
            }
        ]
    }
})");
}

// Status readers written for Icecast take a single source as an object, several as a list.
TEST_F(StatusJSONTest, IcestatsWithOneVisibleSourceHoldsItAsAnObject) {
    // Two sources are registered but only one is visible, so the choice between object and list
    // must depend on what is left after filtering.
    configureMount("/live");
    configureMount("/hidden", true);
    addSource("/live", 128, 2, 44100);
    addSource("/hidden", 128, 2, 44100);

    const auto document = nlohmann::json::parse(buildIcestatsJSON(tavl::test::idleServer(), registry, sources));
    const auto& source = document.at("icestats").at("source");
    // This must stop the test on failure, because looking up a member by name in a JSON array
    // throws. The document is printed to show what came instead.
    ASSERT_TRUE(source.is_object()) << document.dump();
    EXPECT_EQ(source.at("mount"), "/live");
    EXPECT_TRUE(source.at("dummy").is_null());
}

// The listen URLs name the port players reach the answering server at, unless it is the scheme's default.
TEST_F(StatusJSONTest, ListenUrlsCarryThePortOfTheAnsweringServer) {
    configureMount("/live");
    addSource("/live", 128, 2, 44100);
    struct Row {
        const char* label;
        int32_t port;
        bool tls;
        const char* baseUrl;
        const char* listenUrl;
    };
    // The port is left out only for 80 without TLS and 443 with it; 443 without TLS is not the
    // default of http and stays in the URL. A configured base URL replaces scheme, host and port
    // together, so 20942 does not appear in the last row.
    const Row rows[] = {
        {"plain on 20942", 20942, false, "", "http://radio.example:20942/live"},
        {"plain on 80", 80, false, "", "http://radio.example/live"},
        {"TLS on 443", 443, true, "", "https://radio.example/live"},
        {"TLS on 8443", 8443, true, "", "https://radio.example:8443/live"},
        {"plain on 443", 443, false, "", "http://radio.example:443/live"},
        {"configured base URL", 20942, false, "https://cdn.example", "https://cdn.example/live"},
    };
    HTTPStreamingServer& server = tavl::test::idleServer();
    // The server is used by other tests too, so its socket settings are kept here and put back
    // after the loop.
    const ListenSocketConfig kept = server.listenSocket;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        server.listenSocket.port = row.port;
        server.listenSocket.tls = row.tls;
        // Set for each row, including the empty ones, so that no row inherits the base URL of
        // another.
        config.apply([&](ServerConfig& c) { c.baseUrl = row.baseUrl; });
        // The member is copied out because the parsed document is a temporary; a reference into it
        // would dangle after this statement. With a single source it is an object, so its members
        // can be read directly.
        const auto source = nlohmann::json::parse(buildIcestatsJSON(server, registry, sources)).at("icestats").at("source");
        EXPECT_EQ(source.at("listenurl"), row.listenUrl);
        EXPECT_EQ(source.at("m3u_url"), std::string(row.listenUrl) + "/listen.m3u");
    }
    server.listenSocket = kept;
}

TEST_F(StatusJSONTest, ServerHealthWithoutSourcesHasEmptyMapsAndZeroTotals) {
    // The reload time is loadedAt in whole seconds since the epoch, here the fixed base time.
    EXPECT_EQ(buildServerHealthJSON(registry, sources, {}), R"({
    "last_config_reload": 1700000000,
    "mount_pools": {},
    "mounts": {},
    "total_listener_count": 0,
    "total_source_count": 0
})");
}

// Hidden mounts count in the summary; pools sum their mounts; the bandwidth prints as the widened float;
// invalid UTF-8 in metadata is replaced, other non-ASCII text kept.
TEST_F(StatusJSONTest, ServerHealthSummarisesEveryMountWithPoolsAndChecks) {
    // The pool "east" must add up two mounts, 2 + 1 = 3 listeners, while "default" is listed for
    // the hidden mount even though nobody listens there.
    configureMount("/a", false, "east");
    configureMount("/b", false, "east");
    configureMount("/hidden", true);
    auto a = addSource("/a", 128, 2, 44100, {{"content-type", "audio/aac"}});
    a->codec = AudioCodec::AACLC;
    a->setStateForTest(SourceState::Active);
    // The byte 0xFF can never occur in UTF-8, and the JSON library would refuse to write it as it
    // stands; the expected text has the replacement character in its place.
    a->setMetadataForTest("Bjørk - Jóga", statusMetadataOf({{"artist", "Bjørk"}, {"title", "bad\xFF"}}));
    addListeners(a, 2);
    // No content-type header is given, so the format of "/b" has no content_type member at all,
    // instead of an empty one.
    auto b = addSource("/b", 64, 1, 22050);
    b->codec = AudioCodec::MP3;
    addListeners(b, 1);
    auto hidden = addSource("/hidden", 32, 1, 16000, {{"content-type", "application/ogg"}});
    // A value that is no known codec must be shown as "Unknown".
    hidden->codec = static_cast<AudioCodec>(42);
    hidden->setStateForTest(SourceState::Stopped);

    config.apply([](ServerConfig& c) {
        c.bandwidthLimitMbps.store(100);
        c.rrHealthUrl = "http://upstream.example/health";
        c.configVersion = "v42";
    });
    // 0.1f has no exact binary form, so widening it to double prints 0.10000000149011612. The
    // false beside it becomes rr_status_ok. The totals include the hidden mount: 2 + 1 + 0
    // listeners and three sources.
    EXPECT_EQ(buildServerHealthJSON(registry, sources, {0.1f, false}), R"({
    "bandwidth_mbps": 0.10000000149011612,
    "config_version": "v42",
    "last_config_reload": 1700000000,
    "mount_pools": {
        "default": {
            "listener_count": 0
        },
        "east": {
            "listener_count": 3
        }
    },
    "mounts": {
        "/a": {
            "format": {
                "bitrate": 128,
                "channels": 2,
                "codec": "AAC-LC",
                "content_type": "audio/aac",
                "samplerate": 44100
            },
            "listener_count": 2,
            "metadata": {
                "metadata_ext": {
                    "artist": "Bjørk",
                    "title": "bad�"
                },
                "now_playing": "Bjørk - Jóga"
            },
            "status": "Active"
        },
        "/b": {
            "format": {
                "bitrate": 64,
                "channels": 1,
                "codec": "MP3",
                "samplerate": 22050
            },
            "listener_count": 1,
            "metadata": {
                "metadata_ext": {},
                "now_playing": ""
            },
            "status": "Intialized"
        },
        "/hidden": {
            "format": {
                "bitrate": 32,
                "channels": 1,
                "codec": "Unknown",
                "content_type": "application/ogg",
                "samplerate": 16000
            },
            "listener_count": 0,
            "metadata": {
                "metadata_ext": {},
                "now_playing": ""
            },
            "status": "Stopped"
        }
    },
    "rr_status_ok": false,
    "total_listener_count": 3,
    "total_source_count": 3
})");
}

TEST_F(StatusJSONTest, ServerHealthFailsForASourceWhoseMountLeftTheConfiguration) {
    configureMount("/kept");
    addSource("/kept", 128, 2, 44100);
    // One source without settings makes the whole document fail, even though "/kept" is in order.
    // The icestats document leaves such a source out.
    addSource("/gone", 128, 2, 44100);
    EXPECT_THROW(buildServerHealthJSON(registry, sources, {}), MountNotConfiguredException);
}

// Pins a torn read: the song and its metadata map were taken under two separate locks, so an update
// between them paired one song with the other's map.
TEST_F(StatusJSONTest, MountStatusPairsEachSongWithItsOwnMetadataWhileUpdatesRun) {
    configureMount("/live");
    const auto source = addSource("/live", 128, 2, 44100);
    // Either side can end the run: the writer sets the flag after its last update, and the reader
    // sets it after its last read.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 5000 && !done.load(); ++i) {
            const std::string song = i % 2 == 0 ? "A" : "B";
            // The song and the title in the map are the same letter in each update, so any mix of
            // two updates can be seen as a difference between them.
            source->updateMetadata(song, statusMetadataOf({{"title", song}}), 0);
        }
        done.store(true);
    });
    int torn = 0;
    int reads = 0;
    // The limit bounds the test if the writer is slow; otherwise reading lasts as long as updates
    // are running.
    while (!done.load() && reads < 5000) {
        nlohmann::json object;
        buildMountStatusJSON(object, "/live", source, registry);
        // Before the first update the map is empty and the song too.
        const auto& metadata = object.at("metadata");
        const auto& entries = metadata.at("metadata_ext");
        if (entries.contains("title") && entries.at("title") != metadata.at("now_playing")) {
            ++torn;
        }
        ++reads;
    }
    // Set before the join so that a writer with updates left stops early. The join must come
    // before the locals go out of scope, since the thread uses them by reference.
    done.store(true);
    writer.join();
    EXPECT_EQ(0, torn) << "in " << reads << " reads";
}

TEST_F(StatusJSONTest, MetadataHistoryListsNewestFirstWithMillisecondTimes) {
    // The source is not added to the map and no mount is configured, as the history is built from
    // the source alone.
    auto source = tavl::test::makeIdleSource("/live");
    EXPECT_EQ(buildMetadataHistoryJSON(source), "null") << "an empty history is null, not an empty array";

    std::list<SourceMetadata> history;
    // Entries are pushed to the front, so the list holds the newest first, the order in which the
    // document must show them. The time is set afterwards through front(), which is the entry just
    // added.
    history.emplace_front("First", std::make_shared<SourceMetadataMap>(), 0);
    history.front().time = fixedTime(123456789);
    history.emplace_front("Second", statusMetadataOf({{"album", "Ω"}}), 100);
    // 1,500,000,000 nanoseconds are 1500 ms past the base, giving 1700000001500; the 123,456,789
    // of the older entry give 123 ms.
    history.front().time = fixedTime(1500000000);
    source->setHistoryForTest(std::move(history));

    EXPECT_EQ(buildMetadataHistoryJSON(source), R"([
    {
        "metadata": {
            "metadata_ext": {
                "album": "Ω"
            },
            "song": "Second"
        },
        "timestamp": 1700000001500
    },
    {
        "metadata": {
            "metadata_ext": {},
            "song": "First"
        },
        "timestamp": 1700000000123
    }
])");
}

} // namespace
