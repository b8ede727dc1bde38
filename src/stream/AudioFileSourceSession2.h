#pragma once

// A mount fed from a file on disk instead of an encoder.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "stream/HTTPSourceSession.h"

namespace tavl {
class async_stream_file;
}

// The source of a mount of type "file": loops an audio file of the web root into the mount's ring at the
// mount's configured bitrate, with no network connection of its own. The bytes are due on an absolute
// schedule (one second of audio per second, 1000 bits per kbit), so the rate does not drift with the
// worker's timer latency. Everything after construction runs on the server's strand.
class AudioFileSourceSession2 : public HTTPSourceSession {
  public:
    // The most that one second may carry: 2560 kbit/s.
    static constexpr uint64_t maxBytesPerSecond = 320000;

    // Checks the mount and its file, then makes, registers and starts the session. False (and no
    // callback runs) when the mount is not a file mount with a usable file inside the web root.
    static bool startForMount(const std::string& mount, HTTPStreamingServer* server, std::function<void()> onStarted,
                              std::function<void()> onFailed);

    // Bytes of one second at kbps (0 for 0; the most for anything above 2560 or below 0).
    static uint64_t bytesPerSecond(int32_t kbps);

    AudioFileSourceSession2(boost::asio::io_context& ioContext, HTTPStreamingServer* server, const std::string& mount,
                            const std::string& filePath, const std::string& requestLine,
                            HeaderFields&& requestHeaders, std::function<void()> onStarted,
                            std::function<void()> onFailed);
    ~AudioFileSourceSession2() override;

    // Opens the file on the strand, then paces its bytes into the ring.
    void start() override;
    // Stops the source; the callbacks are released by the call that closed it.
    bool close() override;

    // Makes one second's bytes due (at most maxBytes when not 0) and reads them, wrapping at the end of
    // the file; a read already under way takes them over.
    void readAudio(uint64_t maxBytes);

    // The mount's current settings; once a reload has removed the mount, the settings it was started
    // with, so that its listeners still reach the fallback mount when it closes.
    std::shared_ptr<MountConfig> findMountConfig() override;

    std::function<void()> onStarted;
    std::function<void()> onFailed;

  private:
    boost::asio::io_context& ioContext;
    std::string filePath;
    std::shared_ptr<tavl::async_stream_file> file;
    void open();
    void armTick();
    void onTick(const boost::system::error_code& error);
    void readOwed();
    void rewind();

    std::shared_ptr<MountConfig> startSettings;

    // The pacing schedule: ticks are counted from scheduleStart, each `tickPeriod` long, and tick k makes
    // the bytes of [k-1, k) periods due, so rounding never accumulates.
    std::chrono::steady_clock::time_point scheduleStart;
    std::chrono::nanoseconds tickPeriod{std::chrono::seconds(1)};
    uint64_t ticksPerSecond = 1;
    uint64_t tickCount = 0;
    // Bytes due and not yet read; a read is under way while reading is set.
    uint64_t owedBytes = 0;
    bool reading = false;
};
