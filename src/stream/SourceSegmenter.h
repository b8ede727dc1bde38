#pragma once

// The HLS segmenter as a source drives it, behind an interface that keeps includes one-way.

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class HTTPSourceSession;

// A mount's segmenter as its source session drives it: started once the codec is known, paused while
// the encoder is away and resumed by the one that reconnects, cut at each metadata change, stopped for
// good; it also answers the mount's playlists. The HLS layer implements it and installs the maker at
// start-up; a source reaches the segmenter only through this interface.
class SourceSegmenter {
  public:
    virtual ~SourceSegmenter() = default;

    virtual void start() = 0;
    // Ends segmentation for good; only the first call acts. Callable from any thread.
    virtual void stop() = 0;
    // On the source's strand: drops the source; what was segmented so far stays.
    virtual void pause() = 0;
    virtual void resume(const std::shared_ptr<HTTPSourceSession>& source) = 0;
    virtual bool isStopped() const = 0;
    // From a metadata update, on any thread: the next segment starts at the next step.
    virtual void requestCut() = 0;

    virtual int getTargetDuration() const = 0;
    virtual std::size_t getSegmentCount() const = 0;
    // Appends nothing without a source (paused or stopped).
    virtual void getMediaPlaylist(std::string& out, const std::string& host, uint16_t port, bool tls,
                                  bool discontinuity, uint64_t discontinuityCount) const = 0;
    // The media playlist as above, and the refresh time its players are given: half the target duration.
    virtual void getMediaPlaylistAndRefresh(std::string& out, int& refreshSeconds, const std::string& host,
                                            uint16_t port, bool tls, bool discontinuity,
                                            uint64_t discontinuityCount) const {
        getMediaPlaylist(out, host, port, tls, discontinuity, discontinuityCount);
        refreshSeconds = getTargetDuration() / 2;
    }

    // What the HLS layer installs: makes a source's segmenter on the source's strand, and writes a
    // mount's master playlist. Both null until installed (no segmenting, no playlist).
    struct Maker {
        std::shared_ptr<SourceSegmenter> (*make)(std::shared_ptr<HTTPSourceSession> source,
                                                 boost::asio::io_context& ioContext,
                                                 boost::asio::io_context::strand& strand) = nullptr;
        void (*masterPlaylist)(const std::shared_ptr<HTTPSourceSession>& source, std::string& out,
                               const std::string& host, uint16_t port, bool tls, const std::string& listenerId,
                               const std::string& extraQuery) = nullptr;
    };
    static Maker maker();
    // Called once at start-up, before any source runs.
    static void setMaker(const Maker& maker);
};
