#pragma once

// The Ogg header pages of a mount, kept so that a listener joining mid-stream can decode.

#include "stream/OggStreamHeaders.h"
#include "stream/StreamAudioBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ogg/ogg.h>
#include <optional>
#include <shared_mutex>
#include <vector>

// The header pages of an Ogg stream (identification, comment, setup), which a listener joining in the
// middle needs before any audio, and the codec named in them. One per source session, used on the
// source's strand; listeners on other threads copy the page pointer under the shared lock and send the
// bytes without it. A published page vector is never changed: reset and appendPage put a new one in place.
//
// Encoders start a new logical stream at every track (a chained stream). Once the first header pages are
// complete the collector follows the stream page by page, collects the header pages of every stream that
// begins later, and remembers where in the mount's running byte total each stream and its audio begin,
// so that a joining listener gets the header pages of the stream it starts in, and only once. Header
// pages that carry audio as well are rebuilt to hold the headers alone (OggStreamHeaders); a joining
// listener's audio then starts at the page after them.
class OggHeaderCollector {
  public:
    // What a listener about to read from a place in the stream sends first.
    struct ListenerStart {
        // False while that place cannot be decided yet (headers still being collected, page not read).
        bool ready = false;
        // The header pages of the stream the listener starts in.
        std::shared_ptr<const std::vector<uint8_t>> pages;
        // Where the listener reads on: its own place, or the first page after those header pages when it
        // would otherwise receive them again from the ring.
        uint64_t position = 0;
    };

    OggHeaderCollector();
    ~OggHeaderCollector();

    OggHeaderCollector(const OggHeaderCollector&) = delete;
    OggHeaderCollector& operator=(const OggHeaderCollector&) = delete;

    // Forgets everything collected: sync state, codec, pages and the streams followed.
    void reset();
    // Appends a page's header and body bytes; false (logged) when the pages would grow too large.
    bool appendPage(const ogg_page& page);
    // Takes the stream's first bytes; called again with all bytes received so far (the earlier ones
    // included) until it answers true (the header pages are complete) or sets failed (the stream is
    // not usable as Ogg). Only the bytes not seen before are fed to the sync state. streamPosition is
    // the place of data[0] in the mount's running byte total; once complete, the bytes after the header
    // pages are followed as by followPages.
    bool collectHeaders(const uint8_t* data, std::size_t length, bool& failed, uint64_t streamPosition = 0);
    // Follows the bytes written after those given to collectHeaders (streamPosition: the place of
    // data[0]); does nothing before the first header pages are complete. False (logged) when the header
    // pages of a later stream cannot be collected: the stream is then not usable.
    bool followPages(const uint8_t* data, std::size_t length, uint64_t streamPosition);

    // For a listener whose next byte would be the given place in the running byte total.
    ListenerStart listenerStart(uint64_t position) const;

    // The pages of the newest stream collected; never null. Copy under the shared lock, send without it.
    std::shared_ptr<const std::vector<uint8_t>> getHeaderPages() const;
    // Vorbis, Opus or FLAC once found, else Uninitialized.
    AudioCodec getCodec() const;

  private:
    mutable std::shared_mutex mutex;
    // Where the collection stands between calls. Stalled: the first page was taken but could not be
    // read as a logical stream; only the pending-bytes limit can end the wait.
    enum class Stage { FirstPage, HeaderPages, Stalled, Complete, Failed };
    // Following the stream after the first header pages: Off before; Streaming; Collecting a later
    // stream's headers.
    enum class Follow { Off, Streaming, Collecting };

    // One logical stream whose header pages are complete.
    struct HeaderSet {
        uint64_t streamStart = 0;
        uint64_t audioStart = 0;
        std::shared_ptr<const std::vector<uint8_t>> pages;
    };

    // Feeds the bytes of the caller's input not fed before; false (logged) when libogg refuses them.
    bool feedNewBytes(const uint8_t* data, std::size_t length);
    Stage takeFirstPage();
    Stage takeHeaderPages();
    // Publishes the first stream's header pages (rebuilt when they carry audio too).
    Stage finishFirstHeaders();
    void detectCodec(const ogg_page& page);
    // Frees the sync state's buffer and leaves it ready for use.
    void clearSyncState();

    // Following: page boundaries found from the page headers, bodies skipped unless they are collected.
    void startFollowing(uint64_t audioStart);
    bool takeFollowedBytes(const uint8_t*& data, std::size_t& length);
    // Drops bytes before the next capture pattern in the page bytes read so far.
    void resyncPage();
    bool pageWanted() const;
    bool onFollowedPage();
    bool beginCollecting(const ogg_page& page);
    void finishCollecting(uint64_t audioStart);
    void clearFollowing();

    ogg_sync_state syncState{};
    AudioCodec codec = AudioCodec::Uninitialized;
    std::shared_ptr<const std::vector<uint8_t>> headerPages;
    Stage stage = Stage::FirstPage;
    // Bytes of the caller's growing input already fed to the sync state.
    std::size_t bytesFed = 0;
    // The header packets of the stream being collected: the first one, then each later one.
    OggStreamHeaders streamHeaders;
    // Bytes of the first stream's header pages as the encoder sent them.
    std::size_t firstHeaderBytes = 0;
    // Where the bytes given to collectHeaders begin in the running total.
    uint64_t firstStreamStart = 0;

    // Guarded by mutex: complete streams, oldest first; the end of the last page read; where a stream
    // whose header pages are still being collected begins.
    std::vector<HeaderSet> headerSets;
    uint64_t followedTo = 0;
    std::optional<uint64_t> collectingFrom;

    // Used on the source's strand only.
    Follow follow = Follow::Off;
    uint64_t nextPosition = 0;
    uint64_t pageStart = 0;
    std::vector<uint8_t> pageBytes;
    std::size_t pageLength = 0;
    std::size_t pageRead = 0;
    bool keepBody = false;
    AudioCodec buildingCodec = AudioCodec::Uninitialized;
};
