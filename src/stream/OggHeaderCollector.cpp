// The collection of an Ogg stream's header pages from the source's bytes, and the codec they name.

#include "stream/OggHeaderCollector.h"

#include "logger.h"

#include <cstring>
#include <limits>
#include <mutex>

namespace {

// The page vector may not grow from a size above this, and the caller's input may not exceed it
// before the header pages are complete.
constexpr std::size_t MAX_HEADER_BYTES = 512000;
constexpr long MAX_PAGE_BYTES = 60000;
// Pages taken after the first one.
constexpr int MAX_FURTHER_PAGES = 10;
// Streams remembered for joining listeners; an older stream has long left a mount's ring.
constexpr std::size_t MAX_HEADER_SETS = 8;
// Fixed part of a page header, up to and including the segment count.
constexpr std::size_t PAGE_HEADER_BYTES = 27;
constexpr char CAPTURE[] = "OggS";
constexpr std::size_t CAPTURE_BYTES = 4;
constexpr uint8_t BOS_FLAG = 0x02;

uint32_t serialOf(const uint8_t* header) {
    uint32_t serial = 0;
    for (int i = 3; i >= 0; --i) {
        serial = (serial << 8) | header[14 + i];
    }
    return serial;
}

// Vorbis, Opus or FLAC named in a stream's first page: each 4-byte window in order; FLAC ends the scan,
// a later Opus or Vorbis match replaces an earlier one. A body of 4 bytes or fewer is not scanned.
AudioCodec codecOf(const unsigned char* body, long length) {
    AudioCodec found = AudioCodec::Uninitialized;
    if (length <= 4) {
        return found;
    }
    for (long offset = 0; offset + 4 <= length; ++offset) {
        const unsigned char* window = body + offset;
        if (std::memcmp(window, "fLaC", 4) == 0 || std::memcmp(window, "FLAC", 4) == 0) {
            return AudioCodec::FLAC;
        }
        if (std::memcmp(window, "Opus", 4) == 0) {
            found = AudioCodec::Opus;
        } else if (std::memcmp(window, "vorb", 4) == 0) {
            found = AudioCodec::Vorbis;
        }
    }
    return found;
}

} // namespace

OggHeaderCollector::OggHeaderCollector() : headerPages(std::make_shared<const std::vector<uint8_t>>()) {
    ogg_sync_init(&syncState);
}

OggHeaderCollector::~OggHeaderCollector() {
    ogg_sync_clear(&syncState);
}

void OggHeaderCollector::reset() {
    std::unique_lock lock(mutex);
    clearSyncState();
    codec = AudioCodec::Uninitialized;
    headerPages = std::make_shared<const std::vector<uint8_t>>();
    stage = Stage::FirstPage;
    bytesFed = 0;
    firstHeaderBytes = 0;
    firstStreamStart = 0;
    streamHeaders.reset();
    headerSets.clear();
    followedTo = 0;
    collectingFrom.reset();
    clearFollowing();
}

bool OggHeaderCollector::appendPage(const ogg_page& page) {
    std::unique_lock lock(mutex);
    if (headerPages->size() > MAX_HEADER_BYTES || page.header_len + page.body_len > MAX_PAGE_BYTES) {
        LOG(spdlog::level::err, "Ogg header buffer exceeded maximum size, aborting sync.");
        return false;
    }
    // Listeners may be sending the current vector without the lock: extend a copy and swap it in.
    auto pages = std::make_shared<std::vector<uint8_t>>();
    pages->reserve(headerPages->size() + static_cast<std::size_t>(page.header_len + page.body_len));
    pages->insert(pages->end(), headerPages->begin(), headerPages->end());
    pages->insert(pages->end(), page.header, page.header + page.header_len);
    pages->insert(pages->end(), page.body, page.body + page.body_len);
    headerPages = std::move(pages);
    return true;
}

bool OggHeaderCollector::collectHeaders(const uint8_t* data, std::size_t length, bool& failed,
                                        uint64_t streamPosition) {
    const bool wasComplete = stage == Stage::Complete;
    if (stage == Stage::FirstPage || stage == Stage::HeaderPages) {
        if (bytesFed == 0) {
            firstStreamStart = streamPosition;
        }
        if (!feedNewBytes(data, length)) {
            stage = Stage::Failed;
        }
        if (stage == Stage::FirstPage) {
            stage = takeFirstPage();
        }
        if (stage == Stage::HeaderPages) {
            stage = takeHeaderPages();
        }
    }
    // The input is everything received so far: past the limit the headers are not coming.
    if (stage != Stage::Complete && stage != Stage::Failed && length > MAX_HEADER_BYTES) {
        LOG(spdlog::level::err, "Ogg header buffer exceeded maximum size, aborting sync.");
        stage = Stage::Failed;
    }
    if (stage == Stage::Complete || stage == Stage::Failed) {
        clearSyncState();
    }
    if (stage == Stage::Complete && !wasComplete) {
        // The encoder's header pages lie one after the other from the first byte on; what follows them
        // is followed page by page from here.
        const std::size_t headerBytes = firstHeaderBytes;
        startFollowing(firstStreamStart + headerBytes);
        if (length > headerBytes && !followPages(data + headerBytes, length - headerBytes, nextPosition)) {
            stage = Stage::Failed;
        }
    }
    failed = stage == Stage::Failed;
    return stage == Stage::Complete;
}

std::shared_ptr<const std::vector<uint8_t>> OggHeaderCollector::getHeaderPages() const {
    std::shared_lock lock(mutex);
    return headerPages;
}

AudioCodec OggHeaderCollector::getCodec() const {
    std::shared_lock lock(mutex);
    return codec;
}

bool OggHeaderCollector::feedNewBytes(const uint8_t* data, std::size_t length) {
    if (length <= bytesFed) {
        return true;
    }
    const std::size_t count = length - bytesFed;
    char* buffer = count <= static_cast<std::size_t>(std::numeric_limits<long>::max())
                       ? ogg_sync_buffer(&syncState, static_cast<long>(count))
                       : nullptr;
    if (buffer == nullptr) {
        LOG(spdlog::level::err, "ogg_sync_buf failed");
        return false;
    }
    std::memcpy(buffer, data + bytesFed, count);
    if (ogg_sync_wrote(&syncState, static_cast<long>(count)) != 0) {
        LOG(spdlog::level::err, "ogg_sync_wrote failed");
        return false;
    }
    bytesFed = length;
    return true;
}

OggHeaderCollector::Stage OggHeaderCollector::takeFirstPage() {
    ogg_page page;
    const int result = ogg_sync_pageout(&syncState, &page);
    if (result == 0) {
        // The first page has not arrived in full yet.
        return Stage::FirstPage;
    }
    if (result != 1) {
        LOG(spdlog::level::err, "ogg_sync_pageout failed: {}", result);
        return Stage::Failed;
    }
    detectCodec(page);
    if (!appendPage(page)) {
        return Stage::Failed;
    }
    const auto step = streamHeaders.begin(page, getCodec());
    if (step == OggStreamHeaders::Step::Unreadable) {
        return Stage::Stalled;
    }
    if (step == OggStreamHeaders::Step::Complete) {
        return finishFirstHeaders();
    }
    return Stage::HeaderPages;
}

OggHeaderCollector::Stage OggHeaderCollector::takeHeaderPages() {
    while (streamHeaders.furtherPages() < MAX_FURTHER_PAGES) {
        ogg_page page;
        const int result = ogg_sync_pageout(&syncState, &page);
        if (result == 0) {
            // The data ends before the headers do: not complete yet.
            return Stage::HeaderPages;
        }
        if (result != 1) {
            // Bytes were skipped between header pages; what follows cannot be trusted as headers.
            LOG(spdlog::level::err, "ogg_sync_pageout failed: {}", result);
            return Stage::Failed;
        }
        if (ogg_page_bos(&page) != 0) {
            // A chained stream's next logical stream begins: it is followed from here.
            return finishFirstHeaders();
        }
        if (static_cast<uint32_t>(ogg_page_serialno(&page)) != streamHeaders.serial()) {
            continue;
        }
        const auto step = streamHeaders.add(page);
        if (step == OggStreamHeaders::Step::CompleteBefore) {
            return finishFirstHeaders();
        }
        if (!appendPage(page)) {
            return Stage::Failed;
        }
        if (step == OggStreamHeaders::Step::Complete) {
            return finishFirstHeaders();
        }
    }
    return finishFirstHeaders();
}

OggHeaderCollector::Stage OggHeaderCollector::finishFirstHeaders() {
    firstHeaderBytes = streamHeaders.rawSize();
    auto pages = std::make_shared<const std::vector<uint8_t>>(streamHeaders.takePages());
    std::unique_lock lock(mutex);
    if (*pages != *headerPages) {
        headerPages = std::move(pages);
    }
    return Stage::Complete;
}

void OggHeaderCollector::detectCodec(const ogg_page& page) {
    const AudioCodec found = codecOf(page.body, page.body_len);
    std::unique_lock lock(mutex);
    codec = found;
}

void OggHeaderCollector::clearSyncState() {
    ogg_sync_clear(&syncState);
    ogg_sync_init(&syncState);
}

// ---- Following the stream after the first header pages

OggHeaderCollector::ListenerStart OggHeaderCollector::listenerStart(uint64_t position) const {
    std::shared_lock lock(mutex);
    ListenerStart start;
    // Nothing collected yet, the page there not read in full yet, or a stream whose header pages are
    // still coming: the answer has to wait.
    if (headerSets.empty() || position >= followedTo || (collectingFrom && position >= *collectingFrom)) {
        return start;
    }
    // The newest stream beginning at or before the place; a place older than every stream remembered
    // moves on to the oldest one's audio.
    const HeaderSet* set = &headerSets.front();
    for (const auto& candidate : headerSets) {
        if (candidate.streamStart <= position) {
            set = &candidate;
        }
    }
    start.ready = true;
    start.pages = set->pages;
    start.position = std::max(position, set->audioStart);
    return start;
}

void OggHeaderCollector::startFollowing(uint64_t audioStart) {
    clearFollowing();
    follow = Follow::Streaming;
    nextPosition = audioStart;
    pageStart = audioStart;
    std::unique_lock lock(mutex);
    headerSets.assign(1, HeaderSet{firstStreamStart, audioStart, headerPages});
    followedTo = audioStart;
    collectingFrom.reset();
}

void OggHeaderCollector::clearFollowing() {
    follow = Follow::Off;
    nextPosition = 0;
    pageStart = 0;
    std::vector<uint8_t>().swap(pageBytes);
    pageLength = 0;
    pageRead = 0;
    keepBody = false;
    streamHeaders.reset();
    buildingCodec = AudioCodec::Uninitialized;
}

bool OggHeaderCollector::followPages(const uint8_t* data, std::size_t length, uint64_t streamPosition) {
    if (follow == Follow::Off) {
        return true;
    }
    if (streamPosition != nextPosition) {
        // Bytes were skipped or taken back: read on from the next capture pattern.
        pageBytes.clear();
        pageLength = 0;
        pageRead = 0;
        pageStart = streamPosition;
    }
    nextPosition = streamPosition + length;
    while (length > 0) {
        if (!takeFollowedBytes(data, length)) {
            return false;
        }
    }
    return true;
}

bool OggHeaderCollector::takeFollowedBytes(const uint8_t*& data, std::size_t& length) {
    if (pageLength == 0) {
        // The page header, in three steps so that the bytes read never pass its end: the capture pattern
        // and version, checked before anything else; the fixed part; the segment table.
        std::size_t wanted = CAPTURE_BYTES + 1;
        if (pageBytes.size() >= PAGE_HEADER_BYTES) {
            wanted = PAGE_HEADER_BYTES + pageBytes[PAGE_HEADER_BYTES - 1];
        } else if (pageBytes.size() >= CAPTURE_BYTES + 1) {
            wanted = PAGE_HEADER_BYTES;
        }
        const std::size_t take = std::min(wanted - pageBytes.size(), length);
        pageBytes.insert(pageBytes.end(), data, data + take);
        data += take;
        length -= take;
        if (pageBytes.size() < wanted) {
            return true;
        }
        if (wanted == CAPTURE_BYTES + 1) {
            if (std::memcmp(pageBytes.data(), CAPTURE, CAPTURE_BYTES) != 0 || pageBytes[CAPTURE_BYTES] != 0) {
                resyncPage();
            }
            return true;
        }
        if (wanted == PAGE_HEADER_BYTES && pageBytes[PAGE_HEADER_BYTES - 1] != 0) {
            return true;
        }
        std::size_t bodyLength = 0;
        for (std::size_t i = PAGE_HEADER_BYTES; i < pageBytes.size(); ++i) {
            bodyLength += pageBytes[i];
        }
        pageLength = pageBytes.size() + bodyLength;
        pageRead = pageBytes.size();
        keepBody = pageWanted();
    } else {
        const std::size_t take = std::min(pageLength - pageRead, length);
        if (keepBody) {
            pageBytes.insert(pageBytes.end(), data, data + take);
        }
        pageRead += take;
        data += take;
        length -= take;
    }
    if (pageRead < pageLength) {
        return true;
    }
    const bool taken = onFollowedPage();
    pageStart += pageLength;
    pageBytes.clear();
    pageLength = 0;
    pageRead = 0;
    keepBody = false;
    std::unique_lock lock(mutex);
    followedTo = pageStart;
    return taken;
}

void OggHeaderCollector::resyncPage() {
    // The bytes held are the five checked: keep the first place from which they could still begin
    // a capture pattern.
    std::size_t drop = pageBytes.size();
    for (std::size_t i = 1; i < pageBytes.size(); ++i) {
        const std::size_t compared = std::min(CAPTURE_BYTES, pageBytes.size() - i);
        if (std::memcmp(pageBytes.data() + i, CAPTURE, compared) == 0) {
            drop = i;
            break;
        }
    }
    pageBytes.erase(pageBytes.begin(), pageBytes.begin() + static_cast<std::ptrdiff_t>(drop));
    pageStart += drop;
}

bool OggHeaderCollector::pageWanted() const {
    const bool bos = (pageBytes[5] & BOS_FLAG) != 0;
    if (follow == Follow::Streaming) {
        return bos;
    }
    return follow == Follow::Collecting && (bos || serialOf(pageBytes.data()) == streamHeaders.serial());
}

bool OggHeaderCollector::onFollowedPage() {
    const bool bos = (pageBytes[5] & BOS_FLAG) != 0;
    if (follow == Follow::Off || (!bos && follow == Follow::Streaming)) {
        return true;
    }
    const std::size_t headerLength = PAGE_HEADER_BYTES + pageBytes[PAGE_HEADER_BYTES - 1];
    ogg_page page{pageBytes.data(), static_cast<long>(headerLength), pageBytes.data() + headerLength,
                  static_cast<long>(pageLength - headerLength)};
    if (bos) {
        if (follow == Follow::Collecting) {
            // A new logical stream before the headers of the one collected ended: the newest counts.
            finishCollecting(pageStart);
        }
        return beginCollecting(page);
    }
    if (serialOf(pageBytes.data()) != streamHeaders.serial()) {
        return true;
    }
    const auto step = streamHeaders.add(page);
    if (step == OggStreamHeaders::Step::CompleteBefore) {
        finishCollecting(pageStart);
        return true;
    }
    // The limit holds for the header pages taken before this one, as for the first stream's.
    if (streamHeaders.rawSize() - pageLength > MAX_HEADER_BYTES ||
        pageLength > static_cast<std::size_t>(MAX_PAGE_BYTES)) {
        LOG(spdlog::level::err, "Ogg header buffer exceeded maximum size, aborting sync.");
        return false;
    }
    if (step == OggStreamHeaders::Step::Complete || streamHeaders.furtherPages() >= MAX_FURTHER_PAGES) {
        finishCollecting(pageStart + pageLength);
    }
    return true;
}

bool OggHeaderCollector::beginCollecting(const ogg_page& page) {
    // The first page of a new logical stream: the next track of a chained stream, or (MPD) the track
    // after a stream of headers alone.
    if (pageLength > static_cast<std::size_t>(MAX_PAGE_BYTES)) {
        LOG(spdlog::level::err, "Ogg header buffer exceeded maximum size, aborting sync.");
        return false;
    }
    buildingCodec = codecOf(page.body, page.body_len);
    follow = Follow::Collecting;
    {
        std::unique_lock lock(mutex);
        collectingFrom = pageStart;
    }
    if (streamHeaders.begin(page, buildingCodec) == OggStreamHeaders::Step::Complete) {
        finishCollecting(pageStart + pageLength);
    }
    return true;
}

void OggHeaderCollector::finishCollecting(uint64_t audioStart) {
    auto pages = std::make_shared<const std::vector<uint8_t>>(streamHeaders.takePages());
    follow = Follow::Streaming;
    std::unique_lock lock(mutex);
    if (headerSets.size() >= MAX_HEADER_SETS) {
        headerSets.erase(headerSets.begin());
    }
    headerSets.push_back(HeaderSet{*collectingFrom, audioStart, pages});
    collectingFrom.reset();
    headerPages = std::move(pages);
    codec = buildingCodec;
}
