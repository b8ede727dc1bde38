#pragma once

// The headers of one Ogg logical stream, for the header collector.

#include "stream/StreamAudioBuffer.h"

#include <cstddef>
#include <cstdint>
#include <ogg/ogg.h>
#include <vector>

// The header packets of one logical Ogg stream, taken page by page from its first (BOS) page on, and
// the header pages a listener joining it gets. Used by OggHeaderCollector on the source's strand only.
//
// For Vorbis, Opus and FLAC the header packets are counted (3, 2, and 1 plus the number the first FLAC
// packet names). Some encoders put the first audio packets on the page that ends the header packets,
// with that audio's granule position (butt, MPD): such header pages are rebuilt to hold the header
// packets alone, granule 0, same serial, pages numbered from 0. Pages that hold the headers alone are
// kept as the encoder made them. For another codec the header pages are those before the first page
// with a granule position, kept as they are.
class OggStreamHeaders {
  public:
    enum class Step {
        // The headers go on in a later page.
        More,
        // The headers ended on this page; audio follows the page.
        Complete,
        // This page is audio: the headers ended on the page before.
        CompleteBefore,
        // The first page could not be read as a logical stream; only the page rule applies from here.
        Unreadable,
    };

    OggStreamHeaders();
    ~OggStreamHeaders();

    OggStreamHeaders(const OggStreamHeaders&) = delete;
    OggStreamHeaders& operator=(const OggStreamHeaders&) = delete;

    // Forgets the stream.
    void reset();
    // Starts over with a logical stream's first page (its BOS page) and the codec named in it.
    Step begin(const ogg_page& page, AudioCodec codec);
    // A further page of the same logical stream (the caller passes only pages of its serial).
    Step add(const ogg_page& page);

    uint32_t serial() const { return serialNumber; }
    // Pages taken after the first one.
    int furtherPages() const { return pagesTaken; }
    // Bytes of the encoder's pages taken so far.
    std::size_t rawSize() const { return raw.size(); }
    // The header pages once complete: rebuilt when the encoder's pages carry more than the headers,
    // else the encoder's own pages. Leaves the object empty.
    std::vector<uint8_t> takePages();

  private:
    // Takes the page's packets up to the header count; false when the page carries nothing more.
    bool takePackets(const ogg_page& page);
    void appendRaw(const ogg_page& page);
    std::vector<uint8_t> rebuild() const;

    ogg_stream_state stream{};
    bool streamOpen = false;
    uint32_t serialNumber = 0;
    // Header packets expected; 0 when the codec's count is not known (the page rule applies).
    std::size_t expected = 0;
    std::vector<std::vector<uint8_t>> packets;
    // The encoder's pages hold more than the header packets, or a granule position on a header page.
    bool needsRebuild = false;
    std::vector<uint8_t> raw;
    int pagesTaken = 0;
};
