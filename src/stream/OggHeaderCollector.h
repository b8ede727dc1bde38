#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include <ogg/ogg.h>

#include "stream/StreamAudioBuffer.h"

// The header pages of one Ogg stream (identification, comment, setup), which a listener joining in the
// middle needs before any audio, and the codec named in them. One per source session, used on the
// source's strand; listeners on other threads copy the page pointer under the shared lock and send the
// bytes without it. A published page vector is never changed: reset and appendPage put a new one in place.
class OggHeaderCollector {
  public:
    OggHeaderCollector();
    ~OggHeaderCollector();

    OggHeaderCollector(const OggHeaderCollector&) = delete;
    OggHeaderCollector& operator=(const OggHeaderCollector&) = delete;

    // Forgets everything collected: sync state, codec and pages.
    void reset();
    // Appends a page's header and body bytes; false (logged) when the pages would grow too large.
    bool appendPage(const ogg_page& page);
    // Takes the stream's first bytes; called again with all bytes received so far (the earlier ones
    // included) until it answers true (the header pages are complete) or sets failed (the stream is
    // not usable as Ogg). Only the bytes not seen before are fed to the sync state.
    bool collectHeaders(const uint8_t* data, std::size_t length, bool& failed);

    // The collected pages; never null. Copy under the shared lock, send without it.
    std::shared_ptr<const std::vector<uint8_t>> getHeaderPages() const;
    // Vorbis, Opus or FLAC once found, else Uninitialized.
    AudioCodec getCodec() const;

    mutable std::shared_mutex mutex;

  private:
    // Where the collection stands between calls. Stalled: the first page was taken but could not be
    // read as a logical stream; only the pending-bytes limit can end the wait.
    enum class Stage { FirstPage, HeaderPages, Stalled, Complete, Failed };

    // Feeds the bytes of the caller's input not fed before; false (logged) when libogg refuses them.
    bool feedNewBytes(const uint8_t* data, std::size_t length);
    Stage takeFirstPage();
    Stage takeHeaderPages();
    void detectCodec(const ogg_page& page);
    // Frees the sync state's buffer and leaves it ready for use.
    void clearSyncState();

    ogg_sync_state syncState{};
    AudioCodec codec = AudioCodec::Uninitialized;
    std::shared_ptr<const std::vector<uint8_t>> headerPages;
    Stage stage = Stage::FirstPage;
    // Bytes of the caller's growing input already fed to the sync state.
    std::size_t bytesFed = 0;
    // Pages appended after the first one.
    int pagesTaken = 0;
    int64_t lastGranule = 0;
};
