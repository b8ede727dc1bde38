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

bool OggHeaderCollector::collectHeaders(const uint8_t* data, std::size_t length, bool& failed) {
    if (stage == Stage::FirstPage || stage == Stage::HeaderPages) {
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
    AudioCodec found = AudioCodec::Uninitialized;
    if (page.body_len > 4) {
        const unsigned char* body = page.body;
        for (long offset = 0; offset + 4 <= page.body_len; ++offset) {
            const unsigned char* window = body + offset;
            if (std::memcmp(window, "fLaC", 4) == 0 || std::memcmp(window, "FLAC", 4) == 0) {
                found = AudioCodec::FLAC;
                break;
            }
            // Later matches replace earlier ones.
            if (std::memcmp(window, "Opus", 4) == 0) {
                found = AudioCodec::Opus;
            } else if (std::memcmp(window, "vorb", 4) == 0) {
                found = AudioCodec::Vorbis;
            }
        }
    }
    std::unique_lock lock(mutex);
    codec = found;
}

void OggHeaderCollector::clearSyncState() {
    ogg_sync_clear(&syncState);
    ogg_sync_init(&syncState);
}
