// The fallback chain walks over a lookup of the test's own: where a listener or an HLS playlist request
// goes along chains of one to many mounts, loops, the hop limit, missing settings, and sources, relays
// and looped files at later hops.

#include "routing/routes/FallbackResolver.h"

#include "MountConfig.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Mounts and sources given by the test; every mount named in mounts is configured.
class TableLookup final : public MountLookup {
  public:
    // A name missing from the table comes back as null, which the listener walk reports as
    // Unconfigured and the HLS walk as NotFound.
    std::shared_ptr<MountConfig> mountConfig(const std::string& mount) const override {
        const auto it = mounts.find(mount);
        return it != mounts.end() ? it->second : nullptr;
    }
    // No entry and an entry with both flags false are different answers: an HLS request stays on a
    // mount whose source is unavailable, but moves on from one that has no source at all.
    std::optional<SourceView> source(const std::string& mount) const override {
        const auto it = sources.find(mount);
        return it != sources.end() ? std::optional<SourceView>(it->second) : std::nullopt;
    }
    std::size_t listenerCount(const std::string& mount) const override {
        const auto it = counts.find(mount);
        return it != counts.end() ? it->second : 0;
    }
    // Zero means no limit. The rows that leave it at zero still end Live with a count of zero,
    // which a plain count >= limit test would call Full.
    int32_t maxClients() const override { return clientLimit; }

    // Adds the mount, or replaces one of the same name. The reference points at the object held in
    // the table, so a row can go on changing the settings after this returns.
    MountConfig& mount(const std::string& name, const std::string& fallback = {}) {
        auto config = std::make_shared<MountConfig>();
        config->name = name;
        config->fallbackMount = fallback;
        mounts[name] = config;
        return *config;
    }

    std::map<std::string, std::shared_ptr<MountConfig>> mounts;
    std::map<std::string, SourceView> sources;
    std::map<std::string, std::size_t> counts;
    int32_t clientLimit = 0;
};

// The session pointer is null in all three views, so the outcomes below rest on the two flags
// alone and the resolver must decide without touching a session.
const SourceView live{nullptr, true, false};
const SourceView connectingRelay{nullptr, false, true};
const SourceView unavailable{nullptr, false, false};

// A chain /m0 -> /m1 -> ... -> /m<length - 1>.
void chain(TableLookup& lookup, int length) {
    // The last mount gets an empty fallback, which ends the chain. A length of 3 gives /m0 to /m1,
    // /m1 to /m2, and /m2 to nothing; no mount gets a source here.
    for (int i = 0; i < length; ++i) {
        lookup.mount("/m" + std::to_string(i), i + 1 < length ? "/m" + std::to_string(i + 1) : "");
    }
}

// The rows also fix the order of choices at one hop: a source that can play or a relay still
// connecting, then a relay to start, then a looped file, and last the fallback mount.
TEST(FallbackResolverTest, ListenerGoesToTheFirstHopThatTakesIt) {
    struct Row {
        const char* label;
        // A plain function pointer is enough because the lambdas capture nothing; whatever a row
        // needs goes into the table it is handed.
        void (*setUp)(TableLookup&);
        ListenerOutcome outcome;
        const char* mount;
        // Counts the fallbacks taken, not the mounts looked at: the starting mount is 0, so a
        // chain of five ends at /m4 with 4.
        uint16_t depth;
    };
    const Row rows[] = {
        {"unknown mount is left to the other routes", [](TableLookup&) {}, ListenerOutcome::Unconfigured,
         "/m0", 0},
        {"live source on the mount itself",
         [](TableLookup& l) {
             // A second live source further along shows that the walk stops at the first one it
             // meets.
             chain(l, 3);
             l.sources["/m0"] = live;
             l.sources["/m2"] = live;
         },
         ListenerOutcome::Live, "/m0", 0},
        {"chain of one without a source ends there", [](TableLookup& l) { chain(l, 1); },
         ListenerOutcome::NoFallback, "/m0", 0},
        {"source present at the second hop",
         [](TableLookup& l) {
             chain(l, 3);
             l.sources["/m1"] = live;
         },
         ListenerOutcome::Live, "/m1", 1},
        {"chain of five ends at its last mount", [](TableLookup& l) { chain(l, 5); },
         ListenerOutcome::NoFallback, "/m4", 4},
        {"fallback to a mount that is not configured", [](TableLookup& l) { l.mount("/m0", "/gone"); },
         ListenerOutcome::Unconfigured, "/gone", 1},
        {"fallback switched off",
         [](TableLookup& l) {
             // The fallback name /m1 stays set and its source is live, so the flag alone must stop
             // the walk.
             chain(l, 2);
             l.mounts["/m0"]->fallbackEnabled = false;
             l.sources["/m1"] = live;
         },
         ListenerOutcome::NoFallback, "/m0", 0},
        {"an unavailable source that is no relay falls back",
         [](TableLookup& l) {
             chain(l, 2);
             l.sources["/m0"] = unavailable;
             l.sources["/m1"] = live;
         },
         ListenerOutcome::Live, "/m1", 1},
        {"a relay making its first connection keeps the listener",
         [](TableLookup& l) {
             // With /m1 ready to play, staying at depth 0 shows that waiting for the relay is
             // preferred to a working fallback.
             chain(l, 2);
             l.sources["/m0"] = connectingRelay;
             l.sources["/m1"] = live;
         },
         ListenerOutcome::WaitForRelay, "/m0", 0},
        {"a full mount refuses rather than falling back",
         [](TableLookup& l) {
             chain(l, 2);
             // A count equal to the limit is already full: 2 listeners of 2 allowed leave no place
             // for another.
             l.mounts["/m0"]->maxListeners = 2;
             l.counts["/m0"] = 2;
             l.sources["/m0"] = live;
             l.sources["/m1"] = live;
         },
         ListenerOutcome::Full, "/m0", 0},
        {"the server-wide limit fills a hop reached by fallback",
         [](TableLookup& l) {
             // /m0 has no source, so the walk reaches /m1, where 3 listeners meet the server-wide
             // limit of 3. The limits are therefore checked again at a later hop, not just at the
             // mount asked for.
             chain(l, 2);
             l.clientLimit = 3;
             l.counts["/m1"] = 3;
             l.sources["/m1"] = live;
         },
         ListenerOutcome::Full, "/m1", 1},
        {"the limit counts only a hop with a source",
         [](TableLookup& l) {
             // /m0 is far over its limit, with 5 listeners for 1 place, yet without a source the
             // limit is not applied. Checking it first would end the walk as Full at depth 0.
             chain(l, 2);
             l.mounts["/m0"]->maxListeners = 1;
             l.counts["/m0"] = 5;
             l.sources["/m1"] = live;
         },
         ListenerOutcome::Live, "/m1", 1},
        {"a relay mount without a source starts its relay before falling back",
         [](TableLookup& l) {
             chain(l, 2);
             // Both the switch and a URL are needed to start a relay; the next row leaves the URL
             // out and goes on to /m1.
             l.mounts["/m0"]->relayEnabled = true;
             l.mounts["/m0"]->relayUrl = "http://127.0.0.1:9/up";
             l.sources["/m1"] = live;
         },
         ListenerOutcome::OnDemandRelay, "/m0", 0},
        {"a relay mount without a URL does not",
         [](TableLookup& l) {
             chain(l, 2);
             l.mounts["/m0"]->relayEnabled = true;
             l.sources["/m1"] = live;
         },
         ListenerOutcome::Live, "/m1", 1},
        {"a file mount at the second hop loops its file",
         [](TableLookup& l) {
             chain(l, 3);
             l.mounts["/m1"]->type = MountType::File;
             l.sources["/m2"] = live;
         },
         ListenerOutcome::FileSource, "/m1", 1},
        {"a file mount with an unavailable source loops its file",
         [](TableLookup& l) {
             // An unavailable source must not hide the file: the mount is treated here as if it
             // had no source.
             chain(l, 1);
             l.mounts["/m0"]->type = MountType::File;
             l.sources["/m0"] = unavailable;
         },
         ListenerOutcome::FileSource, "/m0", 0},
        {"the defaults of an unlisted mount neither relay nor loop a file",
         [](TableLookup& l) {
             MountConfig& defaults = l.mount("/*", "/m1");
             defaults.type = MountType::File;
             defaults.relayEnabled = true;
             defaults.relayUrl = "http://127.0.0.1:9/up";
             l.mounts["/m0"] = l.mounts["/*"];
             l.mount("/m1");
             l.sources["/m1"] = live;
         },
         ListenerOutcome::Live, "/m1", 1},
        {"two mounts that fall back to each other stop at the hop limit",
         [](TableLookup& l) {
             // Even depths land on /m0 and odd ones on /m1. The tenth hop reaches /m0 and the
             // eleventh, to /m1, is refused: the result names the mount that was refused while the
             // depth stays at 10. The chains of 11 and 12 mounts below mark the same edge without
             // a loop.
             l.mount("/m0", "/m1");
             l.mount("/m1", "/m0");
         },
         ListenerOutcome::TooDeep, "/m1", 10},
        {"a mount that falls back to itself too", [](TableLookup& l) { l.mount("/m0", "/m0"); },
         ListenerOutcome::TooDeep, "/m0", 10},
        {"ten hops are taken", [](TableLookup& l) { chain(l, 11); }, ListenerOutcome::NoFallback, "/m10", 10},
        {"the eleventh is refused", [](TableLookup& l) { chain(l, 12); }, ListenerOutcome::TooDeep, "/m11",
         10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // A fresh table for each row keeps mounts, sources and limits from leaking into the next
        // one.
        TableLookup lookup;
        row.setUp(lookup);
        const ListenerDestination to = resolveListenerMount(lookup, "/m0");
        EXPECT_EQ(to.outcome, row.outcome);
        EXPECT_EQ(to.mount, row.mount);
        EXPECT_EQ(to.depth, row.depth);
    }
}

// The walk can be entered again at a given mount, depth and step, and the steps before the given
// one are skipped at that mount. The calls share one table, so later changes to it build on
// earlier ones.
TEST(FallbackResolverTest, ListenerWalkResumesAfterAFailedAdmission) {
    TableLookup lookup;
    chain(lookup, 3);
    lookup.mounts["/m1"]->type = MountType::File;
    lookup.sources["/m1"] = unavailable;
    lookup.sources["/m2"] = live;

    // After the relay wait was refused with the source still unavailable: the file, then the chain.
    const auto afterWait = resolveListenerMount(lookup, "/m1", 1, ListenerStep::FileSource);
    EXPECT_EQ(afterWait.outcome, ListenerOutcome::FileSource);
    EXPECT_EQ(afterWait.mount, "/m1");
    // After the file would not play, or a relay gave up: the next hop, counted on from where it was.
    const auto afterFile = resolveListenerMount(lookup, "/m1", 1, ListenerStep::Fallback);
    EXPECT_EQ(afterFile.outcome, ListenerOutcome::Live);
    EXPECT_EQ(afterFile.mount, "/m2");
    // The depth passed in was 1 and one more hop was taken, so the count goes on instead of
    // starting again from 0.
    EXPECT_EQ(afterFile.depth, 2);
    // The hops taken before count against the limit.
    EXPECT_EQ(resolveListenerMount(lookup, "/m1", fallbackHopLimit + 1, ListenerStep::Fallback).outcome,
              ListenerOutcome::TooDeep);
    // A source of the first hop is not taken again once its admission failed.
    lookup.sources["/m0"] = live;
    // The starting step holds for the first mount alone. At /m1 the walk considers the file again
    // and stops there; if it were still limited to fallbacks it would go on to /m2.
    EXPECT_EQ(resolveListenerMount(lookup, "/m0", 0, ListenerStep::Fallback).mount, "/m1");
}

// Unlike the listener walk, this one starts from a request path and also returns the path to
// serve.
TEST(FallbackResolverTest, HLSRequestGoesToTheFirstHopWithAnySource) {
    struct Row {
        const char* label;
        const char* path;
        void (*setUp)(TableLookup&);
        HLSOutcome outcome;
        // The path rewritten for the hop with its playlist name kept, so /m0/hls.m3u8 becomes
        // /m1/hls.m3u8 after one fallback.
        const char* hopPath;
        const char* mount;
        uint16_t depth;
    };
    const Row rows[] = {
        {"no playlist name in the path", "/m0/index.m3u8", [](TableLookup& l) { chain(l, 1); },
         HLSOutcome::NotFound, "/m0/index.m3u8", "", 0},
        {"a refused mount name", "/m0/../hls.m3u8", [](TableLookup& l) { chain(l, 1); },
         HLSOutcome::BadRequest, "/m0/../hls.m3u8", "/m0/..", 0},
        {"unknown mount is 404, not left to other routes", "/m0/hls.m3u8", [](TableLookup&) {},
         HLSOutcome::NotFound, "/m0/hls.m3u8", "/m0", 0},
        {"source on the mount", "/m0/hls.m3u8",
         [](TableLookup& l) {
             chain(l, 2);
             l.sources["/m0"] = live;
         },
         HLSOutcome::Live, "/m0/hls.m3u8", "/m0", 0},
        {"an unavailable source still answers", "/m0/hls.m3u8",
         [](TableLookup& l) {
             // The same set-up sends a listener on to /m1; an HLS request stays, because the
             // presence of a source decides, not whether it is available.
             chain(l, 2);
             l.sources["/m0"] = unavailable;
             l.sources["/m1"] = live;
         },
         HLSOutcome::Live, "/m0/hls.m3u8", "/m0", 0},
        {"source at the second hop", "/m0/hls.m3u8",
         [](TableLookup& l) {
             chain(l, 3);
             l.sources["/m1"] = live;
         },
         HLSOutcome::Live, "/m1/hls.m3u8", "/m1", 1},
        {"a file mount is no source", "/m0/hls.m3u8",
         [](TableLookup& l) {
             // A listener would be given the looped file here, while an HLS request passes the
             // file mount by and takes the fallback.
             chain(l, 2);
             l.mounts["/m0"]->type = MountType::File;
             l.sources["/m1"] = live;
         },
         HLSOutcome::Live, "/m1/hls.m3u8", "/m1", 1},
        {"a chain that ends without a source", "/m0/hls.m3u8", [](TableLookup& l) { chain(l, 3); },
         HLSOutcome::NotFound, "/m2/hls.m3u8", "/m2", 2},
        {"the fallback comes before the mount's own relay", "/m0/hls.m3u8",
         [](TableLookup& l) {
             // Both mounts could relay, yet /m1 is chosen: the chain is followed first, and the
             // relay started is that of the mount where it ends. Listeners get the opposite order,
             // the mount's own relay before its fallback.
             chain(l, 2);
             l.mounts["/m0"]->relayEnabled = true;
             l.mounts["/m0"]->relayUrl = "http://127.0.0.1:9/up";
             l.mounts["/m1"]->relayEnabled = true;
             l.mounts["/m1"]->relayUrl = "http://127.0.0.1:9/up";
         },
         HLSOutcome::OnDemandRelay, "/m1/hls.m3u8", "/m1", 1},
        {"fallback to a mount that is not configured", "/m0/hls.m3u8",
         [](TableLookup& l) { l.mount("/m0", "/gone"); }, HLSOutcome::NotFound, "/gone/hls.m3u8", "/gone", 1},
        {"a loop stops at the hop limit", "/m0/hls.m3u8",
         [](TableLookup& l) {
             // The refused eleventh hop is reported as a bare mount in the path, without a
             // playlist name, and the mount stays empty.
             l.mount("/m0", "/m1");
             l.mount("/m1", "/m0");
         },
         HLSOutcome::TooDeep, "/m1", "", 10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        TableLookup lookup;
        row.setUp(lookup);
        const HLSDestination to = resolveHLSMount(lookup, row.path);
        EXPECT_EQ(to.outcome, row.outcome);
        EXPECT_EQ(to.path, row.hopPath);
        EXPECT_EQ(to.mount, row.mount);
        EXPECT_EQ(to.depth, row.depth);
    }
}

} // namespace
