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
// Granule position of a page on which no packet ends: the page carries part of a larger packet.
constexpr int64_t NO_PACKET_ENDS = -1;
// Streams remembered for joining listeners; an older stream has long left a mount's ring.
constexpr std::size_t MAX_HEADER_SETS = 8;
// Fixed part of a page header, up to and including the segment count.
constexpr std::size_t PAGE_HEADER_BYTES = 27;
constexpr char CAPTURE[] = "OggS";
constexpr std::size_t CAPTURE_BYTES = 4;
constexpr uint8_t BOS_FLAG = 0x02;

int64_t granuleOf(const uint8_t* header) {
    uint64_t granule = 0;
    for (int i = 7; i >= 0; --i) {
        granule = (granule << 8) | header[6 + i];
    }
    return static_cast<int64_t>(granule);
}

bool isHeaderGranule(int64_t granule) { return granule == 0 || granule == NO_PACKET_ENDS; }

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
    pagesTaken = 0;
    lastGranule = 0;
    firstStreamStart = 0;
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
        // The header pages lie one after the other from the first byte on; what follows them is
        // followed page by page from here.
        const std::size_t headerBytes = getHeaderPages()->size();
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

    ogg_stream_state stream;
    if (ogg_stream_init(&stream, ogg_page_serialno(&page)) != 0) {
        LOG(spdlog::level::err, "ogg_stream_init failed");
        return Stage::Stalled;
    }
    struct StreamRelease {
        ogg_stream_state& stream;
        ~StreamRelease() { ogg_stream_clear(&stream); }
    } release{stream};

    if (!appendPage(page)) {
        return Stage::Failed;
    }
    const int pagein = ogg_stream_pagein(&stream, &page);
    if (pagein != 0) {
        LOG(spdlog::level::err, "ogg_stream_pagein failed: {}", pagein);
        return Stage::Stalled;
    }
    ogg_packet packet;
    if (ogg_stream_packetout(&stream, &packet) != 1) {
        LOG(spdlog::level::err, "ogg_stream_packetout failed");
        return Stage::Stalled;
    }
    lastGranule = ogg_page_granulepos(&page);
    return Stage::HeaderPages;
}

OggHeaderCollector::Stage OggHeaderCollector::takeHeaderPages() {
    while ((lastGranule == 0 || lastGranule == NO_PACKET_ENDS) && pagesTaken < MAX_FURTHER_PAGES) {
        ogg_page page;
        const int result = ogg_sync_pageout(&syncState, &page);
        if (result == 0) {
            // The data ends before the first audio page: not complete yet.
            return Stage::HeaderPages;
        }
        if (result != 1) {
            // Bytes were skipped between header pages; what follows cannot be trusted as headers.
            LOG(spdlog::level::err, "ogg_sync_pageout failed: {}", result);
            return Stage::Failed;
        }
        if (ogg_page_bos(&page) != 0) {
            // A chained stream's next logical stream begins: its pages are not ours.
            return Stage::Complete;
        }
        const int64_t granule = ogg_page_granulepos(&page);
        // A page with no packet end continues a header packet (a large comment header spans
        // pages); only a page with a real position is audio.
        if (granule != 0 && granule != NO_PACKET_ENDS) {
            return Stage::Complete;
        }
        if (!appendPage(page)) {
            return Stage::Failed;
        }
        ++pagesTaken;
        lastGranule = granule;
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
    follow = Follow::AfterHeaders;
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
    std::vector<uint8_t>().swap(building);
    buildingCodec = AudioCodec::Uninitialized;
    buildingPages = 0;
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
    if (follow == Follow::Audio) {
        return bos;
    }
    return follow == Follow::Collecting && !bos && isHeaderGranule(granuleOf(pageBytes.data()));
}

bool OggHeaderCollector::onFollowedPage() {
    const bool bos = (pageBytes[5] & BOS_FLAG) != 0;
    const int64_t granule = granuleOf(pageBytes.data());
    switch (follow) {
    case Follow::Off:
        break;
    case Follow::AfterHeaders:
        if (!isHeaderGranule(granule)) {
            follow = Follow::Audio;
        }
        break;
    case Follow::Audio:
        if (!bos) {
            break;
        }
        // A new logical stream after audio: the next track of a chained stream.
        if (pageLength > static_cast<std::size_t>(MAX_PAGE_BYTES)) {
            LOG(spdlog::level::err, "Ogg header buffer exceeded maximum size, aborting sync.");
            return false;
        }
        building = pageBytes;
        {
            const std::size_t headerLength = PAGE_HEADER_BYTES + pageBytes[PAGE_HEADER_BYTES - 1];
            buildingCodec = codecOf(pageBytes.data() + headerLength, static_cast<long>(pageLength - headerLength));
        }
        buildingPages = 0;
        follow = Follow::Collecting;
        {
            std::unique_lock lock(mutex);
            collectingFrom = pageStart;
        }
        if (!isHeaderGranule(granule)) {
            finishCollecting(pageStart + pageLength, Follow::AfterHeaders);
        }
        break;
    case Follow::Collecting:
        if (bos || !isHeaderGranule(granule)) {
            finishCollecting(pageStart, bos ? Follow::AfterHeaders : Follow::Audio);
            break;
        }
        if (building.size() > MAX_HEADER_BYTES || pageLength > static_cast<std::size_t>(MAX_PAGE_BYTES)) {
            LOG(spdlog::level::err, "Ogg header buffer exceeded maximum size, aborting sync.");
            return false;
        }
        building.insert(building.end(), pageBytes.begin(), pageBytes.end());
        if (++buildingPages >= MAX_FURTHER_PAGES) {
            finishCollecting(pageStart + pageLength, Follow::AfterHeaders);
        }
        break;
    }
    return true;
}

void OggHeaderCollector::finishCollecting(uint64_t audioStart, Follow next) {
    auto pages = std::make_shared<const std::vector<uint8_t>>(std::move(building));
    building = {};
    follow = next;
    std::unique_lock lock(mutex);
    if (headerSets.size() >= MAX_HEADER_SETS) {
        headerSets.erase(headerSets.begin());
    }
    headerSets.push_back(HeaderSet{*collectingFrom, audioStart, pages});
    collectingFrom.reset();
    headerPages = std::move(pages);
    codec = buildingCodec;
}
