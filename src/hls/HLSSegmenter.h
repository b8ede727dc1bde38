#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>

class HTTPSourceSession;

// A mount's HLS segmenter as the source side drives it: made by the source when HLS is on, paused while
// its encoder is away, resumed on reconnect, stopped for good when HLS is turned off or the source dies.
// Cutting segments is not built yet: start logs and the segmenter keeps no segments.
class HLSSegmenter : public std::enable_shared_from_this<HLSSegmenter> {
  public:
    HLSSegmenter(std::shared_ptr<HTTPSourceSession> source, boost::asio::io_context& ioContext,
                 boost::asio::io_context::strand& strand);

    void start();
    // Takes effect on the first call only.
    void stop();
    void pause();
    void resume(const std::shared_ptr<HTTPSourceSession>& source);

    int getTargetDuration() const;
    std::size_t getSegmentCount() const;
    bool isStopped() const { return stopped.load(); }

    std::atomic<bool> stopped{false};
    // Set by the source when its metadata changed; the segmenter starts a new segment and clears it.
    std::atomic<bool> metadataChanged{false};

  private:
    mutable std::shared_mutex mutex;
    std::shared_ptr<HTTPSourceSession> source;
    std::string mountName;
};
