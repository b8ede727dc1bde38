#pragma once

// The advert download cache: each advert URL is fetched once into the ad cache directory and every
// requester, on any worker, gets the path of the finished file.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tavl {
class async_stream_file;
}

enum class AdFileState : int {
    Empty = 0,
    Downloading = 1,
    Refreshing = 2,
    Ready = 3,
};

// One fetch of an advert into its own temporary file. Everything of one fetch runs on the strand of the
// request that started it: the client's callbacks and the file writes.
struct AdDownload {
    boost::asio::io_context* ioContext = nullptr;
    boost::asio::io_context::strand* strand = nullptr;
    std::shared_ptr<boost::asio::ssl::context> tls;
    std::string url;
    boost::filesystem::path cacheDir;
    // The requester that started the fetch; empty for a revalidation.
    std::function<void(const std::string&)> requester;
    bool revalidation = false;
    bool headSeen = false;
    bool ended = false;
    std::string tempPath;
    std::shared_ptr<tavl::async_stream_file> file;
    uint64_t submittedSize = 0;
    uint64_t writtenSize = 0;
    bool writeFailed = false;
    uint64_t expectedSize = UINT64_MAX;
    // Ends the transfer (the client's stop); set by whoever runs the transfer.
    std::function<void()> stopTransfer;
    // The fetch holds one of the process's download slots until it ends.
    bool holdsSlot = false;
};

// At most this many advert fetches run at once in the process; the others wait in arrival order and
// start, each on its own strand, as running ones end.
constexpr std::size_t maxConcurrentAdDownloads = 8;

class AdFile;

// Runs the transfer of one fetch, reporting to the record through its download events.
using AdTransfer = std::function<void(const std::shared_ptr<AdFile>&, const std::shared_ptr<AdDownload>&)>;
// The time by which a cached file's age is told.
using AdClock = std::function<std::chrono::steady_clock::time_point()>;

// How an advert cache is made. The defaults are the server's; tests pass a transfer that drives the
// download events themselves and a clock they move.
struct AdCacheOptions {
    // The most adverts kept, least recently requested evicted first.
    std::size_t capacity = 500;
    // Empty: the streaming client (runAdDownload).
    AdTransfer transfer;
    // Empty: std::chrono::steady_clock.
    AdClock clock;
};

// One advert URL and its local file. Held by the manager's index and by the handlers of its running
// fetch, so a record that left the index lives until its fetch has ended. The mutex guards the state
// changes, the waiting queue, the path, the validator and the time of the last check.
class AdFile : public std::enable_shared_from_this<AdFile> {
  public:
    using ReadyCallback = std::function<void(const std::string&)>;
    static constexpr uint64_t maxSize = 10485760;
    static constexpr std::chrono::seconds maxAge{7200};

    AdFile(AdTransfer transfer, AdClock clock);
    ~AdFile();
    AdFile(const AdFile&) = delete;
    AdFile& operator=(const AdFile&) = delete;

    // The state machine of one request; onReady runs exactly once with a complete file's path or "".
    void getAudioFile(boost::asio::io_context& io, boost::asio::io_context::strand& strand,
                      const std::shared_ptr<boost::asio::ssl::context>& tls, const boost::filesystem::path& cacheDir,
                      std::string url, ReadyCallback onReady);
    // Answers every queued requester with the path, in arrival order.
    void notifyWaiters(const std::string& path);

    // Events of a fetch, on its strand. onDownloadHead gets the headers of a 200 answer (names lower
    // case) and returns false when the fetch ends there.
    bool onDownloadHead(const std::shared_ptr<AdDownload>& download,
                        const std::map<std::string, std::string>& headers);
    void onDownloadData(const std::shared_ptr<AdDownload>& download, const char* data, std::size_t length);
    void onDownloadEnd(const std::shared_ptr<AdDownload>& download);

    AdFileState getState() const { return state.load(); }
    std::string getPath() const;
    std::string getEtag() const;

    std::string url;

  private:
    void runTransfer(const std::shared_ptr<AdDownload>& download);
    void endTransfer(const std::shared_ptr<AdDownload>& download);
    void startDownload(boost::asio::io_context& io, boost::asio::io_context::strand& strand,
                       const std::shared_ptr<boost::asio::ssl::context>& tls, const boost::filesystem::path& cacheDir,
                       ReadyCallback requester, bool revalidation);
    void failAtHead(const std::shared_ptr<AdDownload>& download);
    void finishDownload(const std::shared_ptr<AdDownload>& download);
    void answer(const std::shared_ptr<AdDownload>& download, const std::string& path);
    std::chrono::steady_clock::time_point currentTime() const;

    const AdTransfer transfer;
    const AdClock clock;

    mutable std::mutex mutex;
    std::string path;
    std::string etag;
    std::chrono::steady_clock::time_point lastChecked;
    std::atomic<AdFileState> state{AdFileState::Empty};
    std::deque<ReadyCallback> waiting;
    // The fetch that owns the record's temporary file; a fetch that is no longer current finishes nothing.
    std::shared_ptr<AdDownload> current;
};

// Runs the transfer of one fetch with the streaming client, reporting to the record (AdFileDownload.cpp).
void runAdDownload(const std::shared_ptr<AdFile>& record, const std::shared_ptr<AdDownload>& download);

// The process's index of advert records by URL (at most the options' capacity), least recently
// requested evicted first. Owned by ServerProcess, reached through each server's ProcessServices. Its
// mutex guards the directory in use and the index; it is released before a record is asked.
class AdManager {
  public:
    // Adopts the configured directory and removes its leftover files.
    explicit AdManager(AdCacheOptions options = {});
    AdManager(const AdManager&) = delete;
    AdManager& operator=(const AdManager&) = delete;

    // Adopts the configured ad cache directory; a change forgets every cached advert.
    void updateCachePath();
    // Finds or fetches the advert; onReady runs exactly once, with the file's path or "" on failure. A
    // cached file is answered before this returns; otherwise on the thread that ran the download.
    void requestAdFile(boost::asio::io_context& io, boost::asio::io_context::strand& strand,
                       const std::shared_ptr<boost::asio::ssl::context>& tls, const std::string& url,
                       std::function<void(const std::string&)> onReady);

    // Removes the directory's leftover cache and temporary files (run at construction).
    void cleanCacheDirectory();

  private:
    const AdCacheOptions options;
    std::mutex mutex;
    boost::filesystem::path cacheDir;
    std::list<std::string> recency;
    std::map<std::string, std::pair<std::shared_ptr<AdFile>, std::list<std::string>::iterator>> entries;
};

// The manager's answer for url; where there is no manager (a server made without the process's
// services), onReady runs at once with "", as for a failed fetch.
void requestAdvert(AdManager* adverts, boost::asio::io_context& io, boost::asio::io_context::strand& strand,
                   const std::shared_ptr<boost::asio::ssl::context>& tls, const std::string& url,
                   std::function<void(const std::string&)> onReady);
