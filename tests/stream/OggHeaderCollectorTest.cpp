// OggHeaderCollector on Ogg streams that ffmpeg encodes at test time, and on hand-built pages for the
// cases an encoder does not produce.

#include "stream/OggHeaderCollector.h"

#include "support/TestSupport.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Error-level messages, as formatted by the caller.
class OggErrorCapture : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Takes the mutex that base_sink holds around sink_it_, so a message being added cannot
    // disturb the copy. The mutex is not recursive, so this must not be called from inside the
    // sink.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return captured;
    }

  protected:
    // Stores the payload without the time and level that a pattern would add, so tests can compare
    // exact texts. Messages of another level are dropped: an empty capture says nothing about
    // warnings.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level == spdlog::level::err) {
            captured.emplace_back(msg.payload.data(), msg.payload.size());
        }
    }
    void flush_() override {}

  private:
    std::vector<std::string> captured;
};

Bytes oggBytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

Bytes oggConcat(const Bytes& first, const Bytes& second) {
    Bytes joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    return joined;
}

// ---- Reading pages from their headers, independently of libogg

struct PageInfo {
    std::size_t offset;
    std::size_t size;
    int64_t granule;
};

// Steps from page to page by computing each size: 27 fixed header bytes, one byte per segment, and
// the body as the sum of the segment values. Segments 255 and 45 give 27 + 2 + 300 = 329 bytes.
// The walk ends at the first place that does not start with OggS. A last body that is cut short is
// still listed with its full size.
std::vector<PageInfo> walkPages(const Bytes& file) {
    std::vector<PageInfo> pages;
    std::size_t offset = 0;
    while (offset + 27 <= file.size() && std::memcmp(file.data() + offset, "OggS", 4) == 0) {
        const std::size_t segments = file[offset + 26];
        // The segment table must lie wholly within the file before the loop below reads it.
        if (offset + 27 + segments > file.size()) {
            break;
        }
        std::size_t size = 27 + segments;
        for (std::size_t i = 0; i < segments; ++i) {
            size += file[offset + 27 + i];
        }
        uint64_t granule = 0;
        // The granule position is stored lowest byte first from byte 6, so reading goes from the
        // highest byte down. Eight 0xFF bytes become -1 after the cast, the mark of a page on
        // which no packet ends.
        for (int i = 7; i >= 0; --i) {
            granule = (granule << 8) | file[offset + 6 + static_cast<std::size_t>(i)];
        }
        pages.push_back({offset, size, static_cast<int64_t>(granule)});
        offset += size;
    }
    return pages;
}

// The page on which the first audio packet ends: the first with a positive granule position.
PageInfo firstAudioPage(const Bytes& file) {
    for (const auto& page : walkPages(file)) {
        if (page.granule > 0) {
            return page;
        }
    }
    // ADD_FAILURE does not leave the function. An offset at the end of the file keeps the callers'
    // slices within bounds while the test is already marked as failed.
    ADD_FAILURE() << "no audio page in the stream";
    return {file.size(), 0, 0};
}

// ---- Building pages by hand

struct PageLayout {
    // Rows fill these members by position, so their order must stay. For example {Bytes(40, 1),
    // 5000, false, true, 1} means granule 5000, not a first page, packet complete, version 1.
    Bytes body;
    int64_t granule = 0;
    bool bos = false;
    // False: the body is the start or middle of a packet that goes on in the next page.
    bool packetEnds = true;
    uint8_t version = 0;
};

// Builds one page whose body is a single packet or a piece of one. The lacing values come first
// because their number decides the header length, and the checksum comes last because it covers
// everything else.
Bytes buildPage(const PageLayout& layout, uint32_t serial, uint32_t sequence) {
    Bytes lacing;
    std::size_t rest = layout.body.size();
    while (rest >= 255) {
        lacing.push_back(255);
        rest -= 255;
    }
    // A value below 255 ends a packet, so a finished packet needs one even when nothing is left.
    // 300 bytes give 255, 45 and 510 bytes give 255, 255, 0. Without the closing value the packet
    // would go on in the next page.
    if (layout.packetEnds) {
        lacing.push_back(static_cast<uint8_t>(rest));
    }
    // A page has room for 255 lacing values. An unfinished packet must also fill its last value,
    // since a remainder would be in the body without being counted in the table.
    EXPECT_TRUE(lacing.size() <= 255 && (layout.packetEnds || rest == 0)) << "body does not fit a page";

    Bytes page(27 + lacing.size(), 0);
    std::memcpy(page.data(), "OggS", 4);
    page[4] = layout.version;
    page[5] = layout.bos ? 0x02 : 0x00;
    // Converting to unsigned before the shift turns granule -1 into eight 0xFF bytes.
    for (int i = 0; i < 8; ++i) {
        page[6 + static_cast<std::size_t>(i)] =
            static_cast<uint8_t>(static_cast<uint64_t>(layout.granule) >> (8 * i));
    }
    // Serial and sequence number are written lowest byte first, at bytes 14 and 18. The checksum
    // field at byte 22 stays zero until it is computed below.
    for (int i = 0; i < 4; ++i) {
        page[14 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(serial >> (8 * i));
        page[18 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(sequence >> (8 * i));
    }
    page[26] = static_cast<uint8_t>(lacing.size());
    std::copy(lacing.begin(), lacing.end(), page.begin() + 27);
    const std::size_t headerLength = page.size();
    page.insert(page.end(), layout.body.begin(), layout.body.end());

    // The view holds raw pointers into the vector, so it may be made only after the body is
    // inserted, which can move the storage. libogg then writes the checksum through it; a page
    // with a wrong checksum would not be returned by ogg_sync_pageout.
    ogg_page view{page.data(), static_cast<long>(headerLength), page.data() + headerLength,
                  static_cast<long>(layout.body.size())};
    ogg_page_checksum_set(&view);
    return page;
}

// Pages of one logical stream, numbered in order.
std::vector<Bytes> buildPages(const std::vector<PageLayout>& specs) {
    std::vector<Bytes> pages;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        // A row that adds a page to such a stream by hand has to repeat this serial and go on with
        // the next number, as the page numbered 4 does after a stream of four pages.
        pages.push_back(buildPage(specs[i], 0x5eed, static_cast<uint32_t>(i)));
    }
    return pages;
}

// Joins the leading pages; a count beyond the end takes them all.
Bytes join(const std::vector<Bytes>& pages, std::size_t count) {
    Bytes joined;
    for (std::size_t i = 0; i < count && i < pages.size(); ++i) {
        joined.insert(joined.end(), pages[i].begin(), pages[i].end());
    }
    return joined;
}

Bytes join(const std::vector<Bytes>& pages) {
    return join(pages, pages.size());
}

// 59738 body bytes take 235 lacing values: 27 + 235 + 59738 = 60000 bytes, the largest page taken.
constexpr std::size_t LARGEST_PAGE_BODY = 59738;

// Marks the page as the first of its stream and leaves its position at 0, so it does not count as
// audio.
PageLayout identification(const std::string& text) {
    return {oggBytesOf(text), 0, true};
}
// A single finished packet of filler at position 0. For a codec whose header packets are counted,
// one such page therefore stands for one header packet.
PageLayout headerPage(std::size_t size) {
    return {Bytes(size, 0x33)};
}
// Callers pass a positive granule, which is what sets audio apart from header pages here. The body
// is 300 bytes, so the page takes 329.
PageLayout audioPage(int64_t granule) {
    return {Bytes(300, 0x55), granule};
}

// Both false means that the collector needs more bytes.
struct CollectOutcome {
    bool complete;
    bool failed;
};

// The length counts from the start of the data, not from the previous call, so a growing stream is
// passed again from its first byte. It is capped at the size of the data, so a stream must be long
// enough for a test to reach a limit.
CollectOutcome collect(OggHeaderCollector& collector, const Bytes& data, std::size_t length) {
    bool failed = false;
    const bool complete = collector.collectHeaders(data.data(), std::min(length, data.size()), failed);
    return {complete, failed};
}

CollectOutcome collect(OggHeaderCollector& collector, const Bytes& data) {
    return collect(collector, data, data.size());
}

// Copies the bytes, so the result is independent of later changes in the collector.
Bytes pagesOf(const OggHeaderCollector& collector) {
    return *collector.getHeaderPages();
}

class OggHeaderCollectorTest : public ::testing::Test {
  protected:
    // The default logger is shared by the whole process. The earlier one is kept and put back in
    // TearDown, or later tests would write into this capture.
    void SetUp() override {
        previousLogger = spdlog::default_logger();
        capture = std::make_shared<OggErrorCapture>();
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("ogg-test", capture));
    }

    void TearDown() override { spdlog::set_default_logger(previousLogger); }

    // Ten seconds of a sine tone in Ogg, encoded with the given codec arguments.
    Bytes encode(const std::string& name, const std::vector<std::string>& codecArgs) {
        const auto output = tree.root() / (name + ".ogg");
        std::vector<std::string> args = {
            "-hide_banner", "-loglevel", "error", "-nostdin",
            "-f",           "lavfi",     "-i",    "sine=frequency=440:duration=10"};
        // ffmpeg applies options to the file named after them, so the codec arguments have to
        // stand between the input and the output.
        args.insert(args.end(), codecArgs.begin(), codecArgs.end());
        args.insert(args.end(), {"-f", "ogg", "-y", output.string()});
        tavl::test::ChildProcess ffmpeg(tree.root(), "ffmpeg-" + name, "ffmpeg", args);
        // A run that fails is recorded with ffmpeg's own error text. EXPECT is used because the
        // fatal ASSERT macros cannot be used in a function that returns a value.
        const int status = ffmpeg.wait(60s);
        EXPECT_EQ(status, 0) << ffmpeg.stderrText();
        return oggBytesOf(tavl::test::readFile(output));
    }

    tavl::test::TempTree tree;
    std::shared_ptr<OggErrorCapture> capture;
    std::shared_ptr<spdlog::logger> previousLogger;
};

struct CodecRow {
    const char* label;
    std::vector<std::string> args;
    AudioCodec codec;
};

// The list is built on the first call and then shared. The label also serves as the name of the
// encoded file.
const std::vector<CodecRow>& codecRows() {
    static const std::vector<CodecRow> rows = {
        {"vorbis", {"-c:a", "libvorbis"}, AudioCodec::Vorbis},
        {"opus", {"-c:a", "libopus"}, AudioCodec::Opus},
        {"flac", {"-c:a", "flac"}, AudioCodec::FLAC},
    };
    return rows;
}

// ---- Real streams

TEST_F(OggHeaderCollectorTest, HeaderPagesEqualTheFilesLeadingPagesHoweverTheBytesArrive) {
    if (!tavl::test::haveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    struct Feeding {
        const char* label;
        std::size_t first;
        std::size_t step;
    };
    // The first number is the length of the first call, the second the growth per call. 15001 and
    // 4096 give calls of 15001, 19097, 23193 and so on. SIZE_MAX is cut to the file size, so one
    // call sees everything.
    const Feeding feedings[] = {
        {"all at once", SIZE_MAX, 0},
        {"as the source session calls", 15001, 4096},
        // Splits pages anywhere, page headers included, and starts with less than a page header.
        {"small uneven steps", 1, 97},
    };
    for (const auto& row : codecRows()) {
        SCOPED_TRACE(row.label);
        const Bytes file = encode(row.label, row.args);
        // The expected values come from walkPages, not from libogg, so an error in the use of
        // libogg cannot hide itself by appearing on both sides.
        const auto audio = firstAudioPage(file);
        const auto pages = walkPages(file);
        // The identification page and at least one more header page come before the audio.
        ASSERT_GE(std::count_if(pages.begin(), pages.end(),
                                [&](const PageInfo& page) { return page.offset < audio.offset; }),
                  2);
        const Bytes headers(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(audio.offset));
        // The header packets are counted: the page that ends the last of them shows that they are over.
        const std::size_t decidable = audio.offset;

        for (const auto& feeding : feedings) {
            SCOPED_TRACE(feeding.label);
            OggHeaderCollector collector;
            std::size_t length = std::min(feeding.first, file.size());
            CollectOutcome outcome{};
            // The bound only keeps a collector that never answers from hanging the test.
            for (int call = 0; call < 100000; ++call) {
                outcome = collect(collector, file, length);
                if (outcome.complete || outcome.failed || length == file.size()) {
                    break;
                }
                // Asking for more is allowed only while some header bytes are still missing. Once
                // the prefix reaches the first audio page, the answer must be complete.
                ASSERT_LT(length, decidable) << "still incomplete with every header page given";
                length = std::min(length + feeding.step, file.size());
            }
            ASSERT_TRUE(outcome.complete);
            EXPECT_FALSE(outcome.failed);
            // Completion before the last header byte was given would mean that the end of the
            // headers was guessed.
            EXPECT_GE(length, decidable);
            EXPECT_EQ(collector.getCodec(), row.codec);
            const Bytes collected = pagesOf(collector);
            // The sizes are compared first because a failed comparison of the bytes prints no
            // contents, so this gives the more useful message.
            EXPECT_EQ(collected.size(), headers.size());
            EXPECT_TRUE(collected == headers);
        }
    }
    EXPECT_EQ(capture->lines(), std::vector<std::string>{});
}

TEST_F(OggHeaderCollectorTest, ListenerCopiesKeepTheirBytesThroughAppendsAndReset) {
    if (!tavl::test::haveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    const Bytes vorbis = encode("vorbis", {"-c:a", "libvorbis"});
    const Bytes opus = encode("opus", {"-c:a", "libopus"});
    const auto vorbisPages = walkPages(vorbis);
    ASSERT_GE(vorbisPages.size(), 3u);

    OggHeaderCollector collector;
    // Just the first page: it is published while the rest is still coming.
    const std::size_t firstPageEnd = vorbisPages[0].size;
    // The ten extra bytes are the beginning of the second page's header. They must not appear in
    // what is published.
    ASSERT_FALSE(collect(collector, vorbis, firstPageEnd + 10).complete);
    // Held across the next call on purpose. The collector must publish a longer list as a new
    // vector, since appending to this one would change the bytes under a listener that is still
    // sending them.
    const auto early = collector.getHeaderPages();
    ASSERT_TRUE(collect(collector, vorbis).complete);
    const auto complete = collector.getHeaderPages();
    // A separate copy of the bytes, to show later that neither the reset nor the next stream has
    // altered the shared vector.
    const Bytes completeBytes = *complete;

    collector.reset();
    EXPECT_EQ(collector.getCodec(), AudioCodec::Uninitialized);
    // After a reset the pointer can still be dereferenced; it leads to an empty vector, not to
    // null.
    EXPECT_TRUE(collector.getHeaderPages()->empty());
    EXPECT_TRUE(*early == Bytes(vorbis.begin(), vorbis.begin() + static_cast<std::ptrdiff_t>(firstPageEnd)));
    EXPECT_TRUE(*complete == completeBytes);

    // After a reset the collector starts over at the new stream's first byte.
    const CollectOutcome second = collect(collector, opus, 15001);
    EXPECT_TRUE(second.complete);
    EXPECT_EQ(collector.getCodec(), AudioCodec::Opus);
    EXPECT_TRUE(pagesOf(collector) ==
                Bytes(opus.begin(), opus.begin() + static_cast<std::ptrdiff_t>(firstAudioPage(opus).offset)));
    EXPECT_TRUE(*complete == completeBytes);
}

TEST_F(OggHeaderCollectorTest, ChainedStreamCollectsTheHeadersOfEachStreamThatFollows) {
    if (!tavl::test::haveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    const Bytes opus = encode("opus", {"-c:a", "libopus"});
    const Bytes vorbis = encode("vorbis", {"-c:a", "libvorbis"});
    const Bytes opusHeaders(opus.begin(),
                            opus.begin() + static_cast<std::ptrdiff_t>(firstAudioPage(opus).offset));
    const Bytes vorbisHeaders(vorbis.begin(),
                              vorbis.begin() + static_cast<std::ptrdiff_t>(firstAudioPage(vorbis).offset));
    struct Row {
        const char* label;
        Bytes stream;
        AudioCodec codec;
        Bytes headers;
    };
    const Row rows[] = {
        {"next stream after the first one's audio", oggConcat(opus, vorbis), AudioCodec::Vorbis, vorbisHeaders},
        // A stream of headers alone (MPD sends one first): the stream after it is the current one.
        {"next stream right after the first one's headers", oggConcat(opusHeaders, vorbis), AudioCodec::Vorbis,
         vorbisHeaders},
    };
    // The whole chain arrives in one call, so the collector must not stop at the first stream's
    // headers. Its codec and pages have to be replaced by those of the second stream, not added
    // to.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        OggHeaderCollector collector;
        const CollectOutcome outcome = collect(collector, row.stream);
        EXPECT_TRUE(outcome.complete);
        EXPECT_FALSE(outcome.failed);
        EXPECT_EQ(collector.getCodec(), row.codec);
        EXPECT_TRUE(pagesOf(collector) == row.headers);
    }
}

// A chained stream fed as the source session feeds it: the first bytes to collectHeaders until the
// header pages are complete, the rest to followPages in reads of any size, at places in a running total
// that does not start at 0.
TEST_F(OggHeaderCollectorTest, JoiningListenersGetTheHeadersOfTheStreamAtTheirPlaceOnce) {
    if (!tavl::test::haveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    const Bytes opus = encode("opus", {"-c:a", "libopus"});
    const Bytes vorbis = encode("vorbis", {"-c:a", "libvorbis"});
    const std::size_t opusHeaderBytes = firstAudioPage(opus).offset;
    const std::size_t vorbisHeaderBytes = firstAudioPage(vorbis).offset;
    const Bytes opusHeaders(opus.begin(), opus.begin() + static_cast<std::ptrdiff_t>(opusHeaderBytes));
    const Bytes vorbisHeaders(vorbis.begin(), vorbis.begin() + static_cast<std::ptrdiff_t>(vorbisHeaderBytes));
    // Tracks: Opus, Vorbis, Opus again.
    const Bytes stream = oggConcat(oggConcat(opus, vorbis), opus);
    // A start other than 0 exposes any mix-up between an offset in the buffer and a place in the
    // running total.
    const uint64_t base = 777777;
    // Each track starts where the one before ends, so second - 1 is the last byte of the first
    // track and second the first byte of the next.
    const uint64_t second = base + opus.size();
    const uint64_t third = second + vorbis.size();
    const uint64_t end = base + stream.size();
    const uint64_t secondPage = walkPages(vorbis)[1].offset;

    // Steps of one byte split every page header and every capture pattern; the larger steps can
    // bring parts of several pages in one read.
    for (const std::size_t step : {std::size_t{4096}, std::size_t{1}, std::size_t{1000}}) {
        SCOPED_TRACE(step);
        OggHeaderCollector collector;
        std::size_t fed = 15001;
        CollectOutcome outcome{};
        while (!outcome.complete && !outcome.failed && fed <= stream.size()) {
            bool failed = false;
            outcome.complete = collector.collectHeaders(stream.data(), fed, failed, base);
            outcome.failed = failed;
            // The count stays put once the headers are complete. followPages has to go on at
            // exactly the byte after the last one collected, with no gap and no overlap.
            fed += outcome.complete ? 0 : std::size_t{4096};
        }
        ASSERT_TRUE(outcome.complete);
        // Feeds up to the given place and cuts the last read short to stop there exactly. A failed
        // ASSERT in here leaves only the lambda, not the test.
        auto feedTo = [&](uint64_t place) {
            while (base + fed < place) {
                const std::size_t count = std::min<std::size_t>(step, static_cast<std::size_t>(place - base - fed));
                ASSERT_TRUE(collector.followPages(stream.data() + fed, count, base + fed));
                fed += count;
            }
        };

        // The second track's identification page is in, its other header pages are not.
        feedTo(second + secondPage);
        // The first track's headers are known, but they would not fit the data at this place. The
        // listener has to wait until the second track's own are complete.
        EXPECT_FALSE(collector.listenerStart(second).ready) << "its header pages are still being collected";
        EXPECT_FALSE(collector.listenerStart(second + 1).ready);
        const auto before = collector.listenerStart(second - 1);
        ASSERT_TRUE(before.ready) << "a place in the first track has its headers";
        EXPECT_TRUE(*before.pages == opusHeaders);
        // The second track is already arriving, yet the codec stays the old one until the new
        // header pages are complete.
        EXPECT_EQ(collector.getCodec(), AudioCodec::Opus);

        feedTo(end);
        EXPECT_EQ(collector.getCodec(), AudioCodec::Opus);
        // These two describe the latest track, while listenerStart also answers for earlier tracks
        // by place.
        EXPECT_TRUE(pagesOf(collector) == opusHeaders);
        struct Place {
            const char* label;
            uint64_t place;
            const Bytes* headers;
            // The place from which the listener reads on after it was given the header pages.
            uint64_t readOn;
        };
        // A place within the header pages moves to the first byte after them, so the listener does
        // not receive them twice. A place in the audio stays as it is. With base 777777, place
        // 776777 lies before the stream and is treated like its first byte.
        const Place places[] = {
            {"before the stream began", base - 1000, &opusHeaders, base + opusHeaderBytes},
            {"first track's first page", base, &opusHeaders, base + opusHeaderBytes},
            {"first track's second header page", base + walkPages(opus)[1].offset, &opusHeaders,
             base + opusHeaderBytes},
            {"first track's first audio page", base + opusHeaderBytes, &opusHeaders, base + opusHeaderBytes},
            {"first track's last byte", second - 1, &opusHeaders, second - 1},
            {"second track's first page", second, &vorbisHeaders, second + vorbisHeaderBytes},
            {"second track's header pages", second + secondPage, &vorbisHeaders, second + vorbisHeaderBytes},
            {"second track's audio", second + vorbisHeaderBytes + 1, &vorbisHeaders, second + vorbisHeaderBytes + 1},
            {"third track's first page", third, &opusHeaders, third + opusHeaderBytes},
            {"third track's audio", end - 10, &opusHeaders, end - 10},
        };
        for (const auto& place : places) {
            SCOPED_TRACE(place.label);
            const auto start = collector.listenerStart(place.place);
            ASSERT_TRUE(start.ready);
            EXPECT_TRUE(*start.pages == *place.headers);
            EXPECT_EQ(start.position, place.readOn);
        }
        // The end is one past the last byte fed, so no page there shows yet which track it belongs
        // to.
        EXPECT_FALSE(collector.listenerStart(end).ready) << "nothing has been read there yet";

        collector.reset();
        // A reset also drops the record of tracks by place, not just the current pages.
        EXPECT_FALSE(collector.listenerStart(base).ready);
        EXPECT_TRUE(collector.getHeaderPages()->empty());
    }
    EXPECT_EQ(capture->lines(), std::vector<std::string>{});
}

TEST_F(OggHeaderCollectorTest, FollowingSkipsStrayBytesAndFailsOnOversizedHeaderPages) {
    const auto first = buildPages({identification("OpusHead"), headerPage(90), audioPage(960), audioPage(1920)});
    // Works like buildPages but with another serial, which makes these pages a logical stream of
    // their own.
    auto nextStream = [](const std::vector<PageLayout>& specs) {
        std::vector<Bytes> pages;
        for (std::size_t i = 0; i < specs.size(); ++i) {
            pages.push_back(buildPage(specs[i], 0xbeef, static_cast<uint32_t>(i)));
        }
        return pages;
    };
    const auto next = nextStream({identification("\x01vorbis"), headerPage(200), headerPage(300), audioPage(1024)});
    const Bytes firstBytes = join(first);
    // The three Vorbis header packets have a page each here, so the headers are the first three
    // pages.
    const Bytes nextHeaders = join(next, 3);

    struct Row {
        const char* label;
        Bytes between;
        std::vector<Bytes> following;
        bool fails;
    };
    // Between two streams, bytes that form no usable page are skipped without an error. An
    // oversized header page does end the following, because the new stream's headers could not be
    // kept whole.
    const Row rows[] = {
        {"stray bytes, a partial capture pattern among them", oggBytesOf("junkOgOgg"), next, false},
        {"a page of an unknown version", buildPage({Bytes(40, 1), 5000, false, true, 1}, 0x5eed, 4), next, false},
        {"61000-byte header page of the next stream", {},
         nextStream({identification("\x01vorbis"), headerPage(60734), audioPage(1024)}), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The capture lasts for the whole test, so each row counts from the messages already
        // there.
        const auto logged = capture->lines().size();
        OggHeaderCollector collector;
        ASSERT_TRUE(collect(collector, firstBytes).complete);
        const Bytes rest = oggConcat(row.between, join(row.following));
        const uint64_t restStart = firstBytes.size();
        bool followed = true;
        // Seven bytes are fewer than the 27 of a page header, so each header arrives in several
        // reads. The loop ends at the first refusal.
        for (std::size_t offset = 0; offset < rest.size() && followed; offset += 7) {
            const std::size_t count = std::min<std::size_t>(7, rest.size() - offset);
            followed = collector.followPages(rest.data() + offset, count, restStart + offset);
        }
        EXPECT_EQ(followed, !row.fails);
        if (row.fails) {
            const auto lines = capture->lines();
            ASSERT_EQ(lines.size(), logged + 1);
            EXPECT_EQ(lines.back(), "Ogg header buffer exceeded maximum size, aborting sync.");
            // The checks below need a complete second stream, which a failing row does not have.
            continue;
        }
        EXPECT_TRUE(pagesOf(collector) == nextHeaders);
        EXPECT_EQ(collector.getCodec(), AudioCodec::Vorbis);
        // Skipped bytes still count in the running total. The nine bytes of junkOgOgg move the
        // next stream's start nine places on.
        const uint64_t nextStart = restStart + row.between.size();
        const auto start = collector.listenerStart(nextStart);
        ASSERT_TRUE(start.ready);
        EXPECT_EQ(start.position, nextStart + nextHeaders.size());
        EXPECT_EQ(capture->lines().size(), logged);
    }
}

TEST_F(OggHeaderCollectorTest, StreamNotStartingAtAPageBoundaryFails) {
    if (!tavl::test::haveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    const Bytes vorbis = encode("vorbis", {"-c:a", "libvorbis"});
    struct Row {
        const char* label;
        Bytes stream;
    };
    // In the last row the cut removes only the first letter of the capture pattern, so the whole
    // first page becomes unreadable and later pages alone can be found.
    const Row rows[] = {
        {"one stray byte before the first page", oggConcat(Bytes{'x'}, vorbis)},
        {"no page at all", Bytes(15001, 'x')},
        {"first page cut at its start", Bytes(vorbis.begin() + 1, vorbis.end())},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto logged = capture->lines().size();
        OggHeaderCollector collector;
        const CollectOutcome outcome = collect(collector, row.stream, 15001);
        EXPECT_FALSE(outcome.complete);
        EXPECT_TRUE(outcome.failed);
        const auto lines = capture->lines();
        ASSERT_EQ(lines.size(), logged + 1);
        // ogg_sync_pageout returns -1 when it had to skip bytes to find a page. The first
        // collection treats that as fatal, whereas followPages tolerates it between streams.
        EXPECT_EQ(lines.back(), "ogg_sync_pageout failed: -1");
        EXPECT_TRUE(collector.getHeaderPages()->empty());
    }
}

// ---- Recorded encoders whose header-ending page carries audio

// The packets of header pages as libogg reads them, with what each page says.
struct HeaderPagesRead {
    // The first three lists have one element per page. The packets are listed across all pages, so
    // their number can differ.
    std::vector<uint32_t> serials;
    std::vector<int64_t> granules;
    std::vector<long> sequences;
    std::vector<Bytes> packets;
    // Packets ending on the first page.
    int onFirstPage = 0;
};

// Hands all bytes to libogg at once and then takes out pages, and from each page the packets that
// end on it. The buffer belongs to the sync state, and ogg_sync_wrote must report how much of it
// was filled before a page can be read.
HeaderPagesRead readHeaderPages(const Bytes& pages) {
    HeaderPagesRead read;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(pages.size()));
    std::memcpy(buffer, pages.data(), pages.size());
    ogg_sync_wrote(&sync, static_cast<long>(pages.size()));
    ogg_stream_state stream;
    bool open = false;
    ogg_page page;
    while (ogg_sync_pageout(&sync, &page) == 1) {
        // The stream state needs a serial, which is known only once the first page is out. Pages
        // with another serial are refused by ogg_stream_pagein, but their serial is recorded, so a
        // caller can notice them.
        if (!open) {
            ogg_stream_init(&stream, ogg_page_serialno(&page));
            open = true;
        }
        read.serials.push_back(static_cast<uint32_t>(ogg_page_serialno(&page)));
        read.granules.push_back(ogg_page_granulepos(&page));
        read.sequences.push_back(ogg_page_pageno(&page));
        ogg_stream_pagein(&stream, &page);
        ogg_packet packet;
        while (ogg_stream_packetout(&stream, &packet) == 1) {
            // The packet points into memory of the stream state that later calls may reuse, so the
            // bytes are copied.
            read.packets.emplace_back(packet.packet, packet.packet + packet.bytes);
            if (read.serials.size() == 1) {
                ++read.onFirstPage;
            }
        }
    }
    // Without a page the stream state was never initialised and must not be cleared.
    if (open) {
        ogg_stream_clear(&stream);
    }
    ogg_sync_clear(&sync);
    return read;
}

// The stored files carry an added .bin, so butt-vorbis.ogg is read from butt-vorbis.ogg.bin. The
// path starts at the source directory given at build time, which makes the working directory
// irrelevant.
Bytes recording(const std::string& name) {
    return oggBytesOf(tavl::test::readFile(std::filesystem::path(TAVL_SOURCE_DIR) / "tests" / "fixtures" / "encoders" /
                                        (name + ".bin")));
}

// The recording fed as the source session feeds it, in reads of 4096 bytes.
void feedAsTheSourceDoes(OggHeaderCollector& collector, const Bytes& stream) {
    // Collects from a growing prefix first, then follows with separate reads. A failed ASSERT here
    // ends only this function and the calling test runs on.
    std::size_t fed = std::min<std::size_t>(15001, stream.size());
    for (bool complete = false; !complete;) {
        bool failed = false;
        complete = collector.collectHeaders(stream.data(), fed, failed, 0);
        ASSERT_FALSE(failed);
        if (!complete) {
            // A recording whose headers never complete would otherwise loop forever with an
            // unchanged length.
            ASSERT_LT(fed, stream.size());
            fed = std::min<std::size_t>(fed + 4096, stream.size());
        }
    }
    // Starts at the length of the last collecting call, so each byte of the stream is given once
    // more or for the first time in order, without a gap.
    while (fed < stream.size()) {
        const std::size_t count = std::min<std::size_t>(4096, stream.size() - fed);
        ASSERT_TRUE(collector.followPages(stream.data() + fed, count, fed));
        fed += count;
    }
}

// butt ends its comment and setup headers on a page with two audio packets and granule 128; MPD does
// the same on every track's stream, after a first stream of headers alone.
TEST_F(OggHeaderCollectorTest, JoiningListenersGetTheCurrentStreamsHeaderPacketsAloneAndDecode) {
    struct Row {
        const char* label;
        const char* recording;
        // The listener's place: the first page starting at or after this byte.
        std::size_t joinAt;
        // The serial that each page handed to the listener must carry. It shows which stream of
        // the chain the headers were taken from.
        uint32_t serial;
        // Where its audio starts when it joins before the stream's audio (0: at its place).
        std::size_t readOn;
        // The encoder's header pages are sent as they came (they hold the headers alone).
        bool asSent;
    };
    const Row rows[] = {
        {"butt, joining at the start", "butt-vorbis.ogg", 0, 1250958387, 4417, false},
        {"butt, joining mid-stream", "butt-vorbis.ogg", 150000, 1250958387, 0, false},
        {"MPD, joining the header-only stream", "mpd-vorbis.ogg", 0, 1944203, 4311, true},
        {"MPD, joining the first track at its start", "mpd-vorbis.ogg", 4340, 1944204, 8816, false},
        {"MPD, joining during the first track", "mpd-vorbis.ogg", 25000, 1944204, 0, false},
        {"MPD, joining during the second track", "mpd-vorbis.ogg", 50000, 1944205, 0, false},
    };
    // Without ffmpeg only the decoding at the end of each row is left out; the checks on pages and
    // packets still run.
    const bool decoding = tavl::test::haveTool("ffmpeg");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Bytes stream = recording(row.recording);
        OggHeaderCollector collector;
        feedAsTheSourceDoes(collector, stream);
        // If no page starts at or after the wanted byte, the place stays at the end of the stream
        // and the readiness check below fails.
        std::size_t place = stream.size();
        for (const auto& page : walkPages(stream)) {
            if (page.offset >= row.joinAt) {
                place = page.offset;
                break;
            }
        }
        const auto start = collector.listenerStart(place);
        ASSERT_TRUE(start.ready);
        // A row with 0 joins in the middle of the audio, where the place is already a page start
        // and must come back unchanged.
        EXPECT_EQ(start.position, row.readOn != 0 ? row.readOn : place);

        const HeaderPagesRead read = readHeaderPages(*start.pages);
        ASSERT_EQ(read.packets.size(), 3u) << "the three Vorbis headers and nothing else";
        for (std::size_t i = 0; i < 3; ++i) {
            ASSERT_GE(read.packets[i].size(), 7u);
            // Vorbis header packets begin with the type bytes 1, 3 and 5, each followed by the
            // word vorbis. The index gives them as 2 * i + 1, which also checks their order.
            EXPECT_EQ(read.packets[i][0], 2 * i + 1);
            EXPECT_EQ(0, std::memcmp(read.packets[i].data() + 1, "vorbis", 6));
        }
        EXPECT_EQ(read.onFirstPage, 1) << "the identification header has its page to itself";
        for (std::size_t i = 0; i < read.serials.size(); ++i) {
            EXPECT_EQ(read.serials[i], row.serial);
            // The headers must not bring an audio position along, even when the encoder's page had
            // one such as 128. The numbering has to run from 0 without a gap, or a reader would
            // take it for lost pages.
            EXPECT_EQ(read.granules[i], 0);
            EXPECT_EQ(read.sequences[i], static_cast<long>(i));
        }
        // Where the encoder's pages hold nothing but headers, there is no reason to rebuild them,
        // so they have to match byte for byte.
        if (row.asSent) {
            EXPECT_TRUE(*start.pages ==
                        Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(row.readOn)));
        }
        if (!decoding) {
            continue;
        }
        // What the listener receives, to the recording's end, decodes without an error. Through a pipe, as
        // from a server: ffmpeg follows the next stream of a chain only in input it cannot seek.
        Bytes received = *start.pages;
        // Puts together what a listener is sent: the header pages, then the stream from the
        // returned position.
        received.insert(received.end(), stream.begin() + static_cast<std::ptrdiff_t>(start.position), stream.end());
        tavl::test::SpawnOptions input;
        // Passed as text but holding binary data; the range constructor keeps zero bytes.
        input.stdinText = std::string(received.begin(), received.end());
        tavl::test::ChildProcess ffmpeg(tree.root(), "decode", "ffmpeg",
                                        {"-hide_banner", "-loglevel", "error", "-xerror", "-f", "ogg", "-i", "pipe:0",
                                         "-f", "null", "-"},
                                        input);
        // With -xerror ffmpeg stops at an error. The check that nothing was printed also catches
        // complaints that leave the exit status at 0.
        EXPECT_EQ(ffmpeg.wait(60s), 0) << ffmpeg.stderrText();
        EXPECT_EQ(ffmpeg.stderrText(), "");
    }
    EXPECT_EQ(capture->lines(), std::vector<std::string>{});
}

// Pages made with libogg from packets: each inner list is one page (its packets, then the page's granule).
Bytes pagesFromPackets(const std::vector<std::pair<std::vector<Bytes>, int64_t>>& layout, int serial) {
    // Lets libogg do the paging, in contrast to buildPage, because here several packets have to
    // share a page.
    ogg_stream_state stream;
    ogg_stream_init(&stream, serial);
    Bytes out;
    long number = 0;
    for (const auto& [packets, granule] : layout) {
        for (const auto& body : packets) {
            // The packet is cleared first, which leaves the end-of-stream flag unset. The cast is
            // needed because libogg's pointer is not const; ogg_stream_packetin copies the data
            // and does not change it.
            ogg_packet packet{};
            packet.packet = const_cast<unsigned char*>(body.data());
            packet.bytes = static_cast<long>(body.size());
            // Only the very first packet opens the stream, which makes libogg mark its page as the
            // first one.
            packet.b_o_s = number == 0 ? 1 : 0;
            // Each packet of the list gets the same granule, and the page takes over that of the
            // last packet ending on it.
            packet.granulepos = granule;
            packet.packetno = number++;
            ogg_stream_packetin(&stream, &packet);
        }
        ogg_page page;
        // Flushing after each list forces the page boundary there. Without it libogg would gather
        // small packets until a page is full, and the wanted layout would be lost.
        while (ogg_stream_flush(&stream, &page) != 0) {
            out.insert(out.end(), page.header, page.header + page.header_len);
            out.insert(out.end(), page.body, page.body + page.body_len);
        }
    }
    ogg_stream_clear(&stream);
    return out;
}

TEST_F(OggHeaderCollectorTest, HeaderEndingPageWithAudioIsRebuiltForEachCountedCodec) {
    const Bytes audio(200, 0x55);
    // The length 13 is given because the text contains zero bytes, at which a plain literal would
    // end. The literal is split after \x7f because the F that follows would be read as another hex
    // digit. With 38 more bytes the packet has 51.
    const Bytes flacFirst = oggConcat(oggBytesOf(std::string("\x7f" "FLAC\x01\x00\x00\x01" "fLaC", 13)), Bytes(38, 0x10));
    struct Row {
        const char* label;
        std::vector<Bytes> headers;
    };
    const Row rows[] = {
        {"Opus", {oggBytesOf("OpusHead\x01\x02"), oggBytesOf("OpusTags-----")}},
        {"FLAC naming one further header packet", {flacFirst, Bytes{0x84, 0, 0, 4, 1, 2, 3, 4}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The last header packet shares its page with two audio packets and their granule position.
        const Bytes headersAlone = pagesFromPackets({{{row.headers[0]}, 0}, {{row.headers[1]}, 0}}, 77);
        // Same header packets and serial as above; the second page alone differs, by two audio
        // packets and position 1920.
        const Bytes mixed = pagesFromPackets({{{row.headers[0]}, 0}, {{row.headers[1], audio, audio}, 1920}}, 77);
        // The mixed stream uses page numbers 0 and 1, so the audio page goes on with 2 under the
        // same serial.
        const Bytes stream = oggConcat(mixed, buildPage(audioPage(2880), 77, 2));
        OggHeaderCollector collector;
        ASSERT_TRUE(collect(collector, stream).complete);
        // Equality with libogg's own pages covers the position, the numbering and the checksum of
        // the rebuilt page, not just its packets.
        EXPECT_TRUE(pagesOf(collector) == headersAlone);
        const auto start = collector.listenerStart(0);
        ASSERT_TRUE(start.ready);
        // The two audio packets on the mixed page are not sent to a joining listener, since the
        // rebuilt page leaves them out and reading goes on after the original.
        EXPECT_EQ(start.position, mixed.size()) << "audio starts at the page after the mixed one";
    }
    EXPECT_EQ(capture->lines(), std::vector<std::string>{});
}

// ---- Hand-built pages

TEST_F(OggHeaderCollectorTest, CodecComesFromTheFirstPagesBody) {
    struct Row {
        const char* label;
        std::string body;
        AudioCodec codec;
    };
    // The body is searched from front to back and a later match wins: OpusHead vorbis gives
    // Vorbis. A FLAC match ends the search, so the Opus after it has no effect. In xOpus the match
    // sits in the last four bytes, which must still be looked at.
    const Row rows[] = {
        {"Opus identification", "OpusHead\x01\x02", AudioCodec::Opus},
        {"Vorbis identification", "\x01vorbis\x02\x02", AudioCodec::Vorbis},
        {"FLAC ends the scan before fLaC and Opus",
         "\x7f"
         "FLAC\x01\x01\x01\x01"
         "fLaC Opus",
         AudioCodec::FLAC},
        {"fLaC alone", "xx fLaC", AudioCodec::FLAC},
        {"a later match replaces an earlier one", "OpusHead vorbis", AudioCodec::Vorbis},
        {"the last window counts", "xOpus", AudioCodec::Opus},
        {"a body of four bytes is not scanned", "Opus", AudioCodec::Uninitialized},
        {"unknown codec", "Speex   ", AudioCodec::Uninitialized},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        OggHeaderCollector collector;
        const auto pages = buildPages({identification(row.body), headerPage(40), audioPage(960)});
        // The collection completes even when the codec is unknown, so completion must not depend
        // on getCodec.
        EXPECT_TRUE(collect(collector, join(pages)).complete);
        EXPECT_EQ(collector.getCodec(), row.codec);
    }
}

TEST_F(OggHeaderCollectorTest, CollectionEndsAtTheFirstAudioPageOrAfterElevenPages) {
    struct Row {
        const char* label;
        std::vector<Bytes> pages;
        std::size_t collected; // leading pages expected in the vector
    };
    // A codec whose header packets are not counted: the pages before the first with a position.
    std::vector<PageLayout> many = {identification("Speex   ")};
    // With the identification page this makes 13 pages before the audio, two more than are taken.
    for (int i = 0; i < 12; ++i) {
        many.push_back(headerPage(100));
    }
    many.push_back(audioPage(960));

    // In the spanning row the 255 * 8 bytes fill eight lacing values and the packet ends on the
    // 500-byte page. The second and third page thus hold one packet, and the three Vorbis header
    // packets take four pages.
    const Row rows[] = {
        {"first audio page ends it",
         buildPages({identification("OpusHead"), headerPage(90), audioPage(960), headerPage(90)}), 2},
        {"first page with a position is the only header page",
         buildPages({{oggBytesOf("OpusHead"), 960, true}, headerPage(90), audioPage(1920)}), 1},
        {"at most eleven pages", buildPages(many), 11},
        // Regression: a page on which no packet ends (granule -1) carries part of a large header
        // packet; taking it for audio published the identification header alone.
        {"header packet spanning pages",
         buildPages({identification("\x01vorbis"),
                     {Bytes(255 * 8, 0x44), -1, false, false},
                     headerPage(500),
                     headerPage(300),
                     audioPage(44608)}),
         4},
        {"page of exactly 60000 bytes is taken",
         buildPages({identification("OpusHead"), headerPage(LARGEST_PAGE_BODY), audioPage(960)}), 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        OggHeaderCollector collector;
        const CollectOutcome outcome = collect(collector, join(row.pages));
        EXPECT_TRUE(outcome.complete);
        EXPECT_FALSE(outcome.failed);
        EXPECT_TRUE(pagesOf(collector) == join(row.pages, row.collected));
        EXPECT_EQ(pagesOf(collector).size(), join(row.pages, row.collected).size());
    }
    EXPECT_EQ(capture->lines(), std::vector<std::string>{});
    // Confirms the arithmetic behind LARGEST_PAGE_BODY, so the row above really tests the limit
    // and not a size near it.
    EXPECT_EQ(buildPage(headerPage(LARGEST_PAGE_BODY), 1, 1).size(), 60000u);
}

TEST_F(OggHeaderCollectorTest, OversizedPageOrSkippedBytesFailTheCollection) {
    // 60734 body bytes take 239 lacing values: 27 + 239 + 60734 = 61000 bytes.
    const PageLayout oversized = headerPage(60734);
    ASSERT_EQ(buildPage(oversized, 1, 1).size(), 61000u);
    // The first page needs the start flag, so that its size is the one thing wrong with it.
    PageLayout oversizedFirst = oversized;
    oversizedFirst.bos = true;

    // The junk is inserted as an element of its own, so the count of published pages still refers
    // to whole pages before it.
    auto withHole = buildPages({identification("OpusHead"), headerPage(90), audioPage(960)});
    withHole.insert(withHole.begin() + 1, oggBytesOf("junk"));

    struct Row {
        const char* label;
        std::vector<Bytes> pages;
        std::size_t published; // leading pages left in the vector
        const char* message;
    };
    // The size limit applies to the first page as well as to later ones. Pages accepted before the
    // failure remain published: none in the first row, the identification page in the others.
    const Row rows[] = {
        {"61000-byte first page", buildPages({oversizedFirst, audioPage(960)}), 0,
         "Ogg header buffer exceeded maximum size, aborting sync."},
        {"61000-byte header page", buildPages({identification("OpusHead"), oversized, audioPage(960)}), 1,
         "Ogg header buffer exceeded maximum size, aborting sync."},
        {"bytes skipped between header pages", withHole, 1, "ogg_sync_pageout failed: -1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto logged = capture->lines().size();
        OggHeaderCollector collector;
        const CollectOutcome outcome = collect(collector, join(row.pages));
        EXPECT_FALSE(outcome.complete);
        EXPECT_TRUE(outcome.failed);
        EXPECT_TRUE(pagesOf(collector) == join(row.pages, row.published));
        const auto lines = capture->lines();
        ASSERT_EQ(lines.size(), logged + 1);
        EXPECT_EQ(lines.back(), row.message);
        // The session stops calling after a failure; a further call must not revive the collection.
        EXPECT_TRUE(collect(collector, join(row.pages)).failed);
    }
}

TEST_F(OggHeaderCollectorTest, CollectionStillOpenBeyondTheByteLimitFails) {
    const char* const limitMessage = "Ogg header buffer exceeded maximum size, aborting sync.";
    // Zero bytes extend the stream to 512001, one more than the limit, because collect caps the
    // length at the data size. Taking the larger of the two sizes means that a longer stream is
    // not cut. Zeros contain no capture pattern, so no further page appears.
    auto padded = [](std::vector<PageLayout> specs) {
        Bytes stream = join(buildPages(specs));
        stream.resize(std::max<std::size_t>(stream.size(), 512001), 0x00);
        return stream;
    };
    // Eight large header pages, then a page that is still arriving at the limit.
    std::vector<PageLayout> large = {identification("Speex   ")};
    // Each body of 58700 bytes needs 231 lacing values, so a page takes 27 + 231 + 58700 = 58958
    // bytes, below the page limit. Eight of them and the 36-byte first page make 471700 bytes.
    for (int i = 0; i < 8; ++i) {
        large.push_back(headerPage(58700));
    }
    // 65024 body bytes with 255 lacing values give a page of 65306 bytes, from 471700 to 537006.
    // At 512001 it is still incomplete, so the byte limit is reached before the page size can be
    // judged.
    large.push_back(headerPage(255 * 255 - 1));
    large.push_back(audioPage(960));
    const Bytes largeStream = join(buildPages(large));
    // Page 10 is the audio page. Everything before it must exceed 512001 bytes, or the headers
    // could end before the limit is tested.
    ASSERT_GT(largeStream.size() - walkPages(largeStream)[10].size, 512001u);

    struct Row {
        const char* label;
        Bytes stream;
        std::vector<std::string> messages;
    };
    // The first two rows log their own error once, although the collector is called four times,
    // and do not fail at that point. The failure comes only with the byte limit.
    const Row rows[] = {
        {"first packet goes on past the first page",
         padded({{Bytes(255 * 2, 0x4f), -1, true, false}, headerPage(90), audioPage(960)}),
         {"ogg_stream_packetout failed", limitMessage}},
        {"unknown page version",
         padded({{oggBytesOf("OpusHead"), 0, true, true, 1}, headerPage(90), audioPage(960)}),
         {"ogg_stream_pagein failed: -1", limitMessage}},
        {"header pages still arriving", largeStream, {limitMessage}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto logged = capture->lines().size();
        OggHeaderCollector collector;
        // 512000 bytes are still accepted as unfinished and 512001 are not, so these lengths fix
        // the limit to the byte.
        for (std::size_t length : {std::size_t{15001}, std::size_t{200000}, std::size_t{512000}}) {
            SCOPED_TRACE(length);
            const CollectOutcome outcome = collect(collector, row.stream, length);
            EXPECT_FALSE(outcome.complete);
            EXPECT_FALSE(outcome.failed);
        }
        const CollectOutcome beyond = collect(collector, row.stream, 512001);
        EXPECT_FALSE(beyond.complete);
        EXPECT_TRUE(beyond.failed);
        const auto lines = capture->lines();
        // Guards the iterator arithmetic below, which would start beyond the end if there were
        // fewer lines than before.
        ASSERT_GE(lines.size(), logged);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(logged), lines.end()),
                  row.messages);
    }
}

} // namespace
