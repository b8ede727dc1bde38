// A listener's start and end steps without a session: its response head, where its pre-roll or post-roll
// comes from, when a recent impression holds the pre-roll off, and the listener_remove webhook's form.

#include "listener/ListenerStartup.h"

#include "listener/ListenerRemoval.h"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(ListenerStartupTest, HeadDescribesTheStreamFromTheEncodersHeaders) {
    using Headers = std::map<std::string, std::string>;
    const std::vector<std::string> defaults = {
        "icy-br: 128",
        "ice-audio-info: ice-samplerate=44100;ice-bitrate=128;ice-channels=2",
        "icy-description: ",
        "icy-genre: ",
        "icy-name: ",
        "icy-pub: 0",
        "icy-samplerate: 44100",
        "icy-channels: 2",
        "Accept-Ranges: none",
        "Connection: Close"};
    const struct {
        const char* label;
        Headers headers;
        uint64_t metaInt;
        std::string contentType;
        std::vector<std::string> lines;
    } rows[] = {
        {"nothing declared", {}, 0, "audio/mpeg", defaults},
        {"ice-* headers",
         {{"content-type", "audio/aac"},
          {"ice-name", "Radio"},
          {"ice-public", "1"},
          {"ice-url", "http://r.example"},
          {"ice-audio-info", "ice-bitrate=128"}},
         0,
         "audio/aac",
         {"icy-br: 128", "ice-audio-info: ice-bitrate=128",
          "icy-description: ", "icy-genre: ", "icy-name: Radio", "icy-pub: 1", "icy-samplerate: 44100",
          "icy-channels: 2", "icy-url: http://r.example", "Accept-Ranges: none", "Connection: Close"}},
        {"an icy-* header wins over its ice-* one",
         {{"ice-genre", "Jazz"}, {"icy-genre", "Rock"}},
         0,
         "audio/mpeg",
         {"icy-br: 128", defaults[1], "icy-description: ", "icy-genre: Rock", "icy-name: ", "icy-pub: 0",
          "icy-samplerate: 44100", "icy-channels: 2", "Accept-Ranges: none", "Connection: Close"}},
        // No "icy-url:" line with nothing after it.
        {"an empty URL is left out", {{"icy-url", ""}}, 0, "audio/mpeg", defaults},
        {"blocks every 16000 bytes",
         {},
         16000,
         "audio/mpeg",
         [&] {
             auto lines = defaults;
             lines.push_back("icy-metaint: 16000");
             return lines;
         }()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const ListenerHead head = listenerHead(row.headers, 128, 44100, 2, row.metaInt);
        EXPECT_EQ("Content-Type: " + row.contentType + "\r\n", head.contentTypeLine);
        EXPECT_EQ(row.lines, head.lines);
    }
}

TEST(ListenerStartupTest, RollComesFromTheWebhookHeaderElseTheSetting) {
    using Kind = RollSource::Kind;
    const struct {
        const char* label;
        std::string configured;
        std::optional<std::string> header;
        bool enabled;
        Kind kind;
        std::string location;
        bool ignored;
    } rows[] = {
        {"none configured", "", std::nullopt, true, Kind::None, "", false},
        {"a file of the web root", "ads/pre.mp3", std::nullopt, true, Kind::File, "ads/pre.mp3", false},
        {"an advert URL", "https://ads.example/a.mp3", std::nullopt, true, Kind::Url,
         "https://ads.example/a.mp3", false},
        {"adverts off", "ads/pre.mp3", std::nullopt, false, Kind::None, "", false},
        {"the header replaces the setting", "ads/pre.mp3", "http://ads.example/b.mp3", true, Kind::Url,
         "http://ads.example/b.mp3", false},
        // A path from the webhook would name a file of its choosing: only a URL is taken.
        {"a header that is no URL leaves none", "ads/pre.mp3", "ads/other.mp3", true, Kind::None, "", true},
        {"scheme case counts", "", "HTTP://ads.example/c.mp3", true, Kind::None, "", true},
        {"an ignored header is reported with adverts off", "", "x", false, Kind::None, "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const RollSource roll = chooseRoll(row.configured, row.header ? &*row.header : nullptr, row.enabled);
        EXPECT_EQ(row.kind, roll.kind);
        EXPECT_EQ(row.location, roll.location);
        EXPECT_EQ(row.ignored, roll.headerIgnored);
    }
}

TEST(ListenerStartupTest, RecentImpressionHoldsThePrerollOff) {
    const int64_t now = 1'700'000'000'000;
    const struct {
        const char* label;
        std::optional<std::string> last;
        uint32_t holdOff;
        bool heldOff;
    } rows[] = {
        {"none stored", std::nullopt, 60, false},
        {"a minute ago, held off for two", std::to_string(now - 60'000), 120, true},
        {"past the hold-off", std::to_string(now - 130'000), 120, false},
        // The impression this listener's own start may just have stored.
        {"within two seconds", std::to_string(now - 1'500), 120, false},
        {"a sign", "+" + std::to_string(now - 60'000), 120, true},
        {"not a number", "17x", 120, false},
        {"too many digits", "1234567890123456789", 120, false},
        {"in the future", std::to_string(now + 60'000), 120, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.heldOff, prerollHeldOff(row.last ? &*row.last : nullptr, now, row.holdOff));
    }
}

TEST(ListenerStartupTest, RemovalFormReportsTheListenerAsItWasAdmitted) {
    const HeaderFields headers = {
        {"authorization", "Basic dXNlcjpzZWNyZXQ="}, // user:secret
        {"user-agent", "VLC/3.0.18"},
    };
    ListenerRemoval removal{
        .mount = "/live",
        .queryString = "token=abc",
        .local = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 8000),
        .remote = boost::asio::ip::make_address("192.0.2.7"),
        .listenerId = 42,
        .requestHeaders = &headers,
        .connectedSeconds = 95,
        .listenerCount = 3,
        .song = "Artist - Title",
    };
    const std::map<std::string, std::string> expected = {
        {"action", "listener_remove"},
        {"mount", "/live?token=abc"},
        {"server", "127.0.0.1"},
        {"port", "8000"},
        {"ip", "192.0.2.7"},
        {"client", "42"},
        {"user", "user"},
        {"pass", "secret"},
        {"agent", "VLC/3.0.18"},
        {"duration", "95"},
        {"listener-count", "3"},
        {"song", "Artist - Title"},
    };
    EXPECT_EQ(expected, listenerRemoveForm(removal));

    // Without a query, credentials or agent: the mount alone and empty fields.
    const HeaderFields none;
    removal.queryString.clear();
    removal.requestHeaders = &none;
    const auto form = listenerRemoveForm(removal);
    EXPECT_EQ("/live", form.at("mount"));
    EXPECT_EQ("", form.at("user"));
    EXPECT_EQ("", form.at("pass"));
    EXPECT_EQ("", form.at("agent"));
}

} // namespace
