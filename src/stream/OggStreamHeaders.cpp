// The header packets of one logical Ogg stream and the header pages rebuilt from them.

#include "stream/OggStreamHeaders.h"

#include "logger.h"

#include <cstring>

namespace {

constexpr std::size_t VORBIS_HEADERS = 3;
constexpr std::size_t OPUS_HEADERS = 2;
// Granule position of a page on which no packet ends.
constexpr int64_t NO_PACKET_ENDS = -1;

bool isHeaderGranule(int64_t granule) {
    return granule == 0 || granule == NO_PACKET_ENDS;
}

// The header packets a stream has, from its codec and first packet; 0 when not known.
std::size_t headerCount(AudioCodec codec, const ogg_packet& first) {
    switch (codec) {
    case AudioCodec::Vorbis:
        return VORBIS_HEADERS;
    case AudioCodec::Opus:
        return OPUS_HEADERS;
    case AudioCodec::FLAC:
        // 0x7F "FLAC", the mapping's version, then the number of header packets after this one (0: not
        // known), big-endian.
        if (first.bytes >= 9 && first.packet[0] == 0x7F && std::memcmp(first.packet + 1, "FLAC", 4) == 0) {
            const std::size_t further = (static_cast<std::size_t>(first.packet[7]) << 8) | first.packet[8];
            return further == 0 ? 0 : 1 + further;
        }
        return 0;
    default:
        return 0;
    }
}

// The page ends inside a packet that goes on in the next page.
bool endsInsidePacket(const ogg_page& page) {
    const int segments = page.header[26];
    return segments > 0 && page.header[27 + segments - 1] == 255;
}

} // namespace

OggStreamHeaders::OggStreamHeaders() = default;

OggStreamHeaders::~OggStreamHeaders() {
    reset();
}

void OggStreamHeaders::reset() {
    if (streamOpen) {
        ogg_stream_clear(&stream);
        streamOpen = false;
    }
    serialNumber = 0;
    expected = 0;
    packets.clear();
    needsRebuild = false;
    std::vector<uint8_t>().swap(raw);
    pagesTaken = 0;
}

OggStreamHeaders::Step OggStreamHeaders::begin(const ogg_page& page, AudioCodec codec) {
    reset();
    serialNumber = static_cast<uint32_t>(ogg_page_serialno(&page));
    appendRaw(page);
    if (ogg_stream_init(&stream, ogg_page_serialno(&page)) != 0) {
        LOG(spdlog::level::err, "ogg_stream_init failed");
        return Step::Unreadable;
    }
    streamOpen = true;
    const int pagein = ogg_stream_pagein(&stream, const_cast<ogg_page*>(&page));
    if (pagein != 0) {
        LOG(spdlog::level::err, "ogg_stream_pagein failed: {}", pagein);
        return Step::Unreadable;
    }
    ogg_packet packet;
    if (ogg_stream_packetout(&stream, &packet) != 1) {
        LOG(spdlog::level::err, "ogg_stream_packetout failed");
        return Step::Unreadable;
    }
    packets.emplace_back(packet.packet, packet.packet + packet.bytes);
    expected = headerCount(codec, packet);
    // A first page with a position is taken as the only header page, whatever it holds.
    if (!isHeaderGranule(ogg_page_granulepos(&page))) {
        expected = 0;
        return Step::Complete;
    }
    if (expected == 0) {
        return Step::More;
    }
    const bool more = takePackets(page);
    // The identification header has a page of its own.
    needsRebuild = packets.size() > 1 || (more && packets.size() >= expected);
    return packets.size() >= expected ? Step::Complete : Step::More;
}

OggStreamHeaders::Step OggStreamHeaders::add(const ogg_page& page) {
    const bool headerGranule = isHeaderGranule(ogg_page_granulepos(&page));
    if (expected == 0 || !streamOpen) {
        // No count to go by: the header pages are those before the first page with a position.
        if (!headerGranule) {
            return Step::CompleteBefore;
        }
        appendRaw(page);
        ++pagesTaken;
        return Step::More;
    }
    if (ogg_stream_pagein(&stream, const_cast<ogg_page*>(&page)) != 0) {
        // Not a page of this stream's version: take it for audio, as the page rule would.
        return headerGranule ? Step::More : Step::CompleteBefore;
    }
    const bool more = takePackets(page);
    if (packets.size() >= expected) {
        // Audio packets on the page that ends the headers, or a position on it: the pages a listener
        // gets are made anew from the header packets.
        needsRebuild = needsRebuild || more || !headerGranule;
        appendRaw(page);
        ++pagesTaken;
        return Step::Complete;
    }
    if (!headerGranule) {
        return Step::CompleteBefore;
    }
    appendRaw(page);
    ++pagesTaken;
    return Step::More;
}

bool OggStreamHeaders::takePackets(const ogg_page& page) {
    // A hole in the page numbers shows as one failed packetout; the packets after it still come.
    for (int attempt = 0; packets.size() < expected && attempt < 256; ++attempt) {
        ogg_packet packet;
        const int result = ogg_stream_packetout(&stream, &packet);
        if (result == 0) {
            break;
        }
        if (result == 1) {
            packets.emplace_back(packet.packet, packet.packet + packet.bytes);
        }
    }
    return ogg_stream_packetpeek(&stream, nullptr) == 1 || endsInsidePacket(page);
}

void OggStreamHeaders::appendRaw(const ogg_page& page) {
    raw.insert(raw.end(), page.header, page.header + page.header_len);
    raw.insert(raw.end(), page.body, page.body + page.body_len);
}

std::vector<uint8_t> OggStreamHeaders::takePages() {
    std::vector<uint8_t> pages =
        needsRebuild && expected != 0 && packets.size() >= expected ? rebuild() : raw;
    if (pages.empty()) {
        pages = raw;
    }
    reset();
    return pages;
}

std::vector<uint8_t> OggStreamHeaders::rebuild() const {
    std::vector<uint8_t> pages;
    ogg_stream_state out;
    if (ogg_stream_init(&out, static_cast<int>(serialNumber)) != 0) {
        LOG(spdlog::level::err, "ogg_stream_init failed");
        return pages;
    }
    auto flush = [&] {
        ogg_page page;
        while (ogg_stream_flush(&out, &page) != 0) {
            pages.insert(pages.end(), page.header, page.header + page.header_len);
            pages.insert(pages.end(), page.body, page.body + page.body_len);
        }
    };
    for (std::size_t i = 0; i < expected; ++i) {
        ogg_packet packet{};
        packet.packet = const_cast<unsigned char*>(packets[i].data());
        packet.bytes = static_cast<long>(packets[i].size());
        packet.b_o_s = i == 0 ? 1 : 0;
        packet.granulepos = 0;
        packet.packetno = static_cast<ogg_int64_t>(i);
        if (ogg_stream_packetin(&out, &packet) != 0) {
            LOG(spdlog::level::err, "ogg_stream_packetin failed");
            ogg_stream_clear(&out);
            return {};
        }
        // The identification header has a page of its own.
        if (i == 0) {
            flush();
        }
    }
    flush();
    ogg_stream_clear(&out);
    return pages;
}
