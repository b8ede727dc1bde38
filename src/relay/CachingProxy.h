#pragma once

// The origin cache: HLS playlists, segments and artwork of relayed mounts, fetched once from the origin
// and kept as files in the proxy cache directory until they expire. Requests for an object whose fetch
// is under way wait for it and are answered from the same file.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>

#include "http/HeaderFields.h"

namespace boost::asio::ssl {
class context;
}

class OriginFetch;

// How a failed object is answered: the origin had no such object (404), the origin or the transfer failed
// (502), or the origin did not answer in time (504).
namespace CacheFailure {
constexpr int NotFound = 404;
constexpr int BadGateway = 502;
constexpr int Timeout = 504;
} // namespace CacheFailure

// One cached or in-flight object. Every field is guarded by lock.
class CacheRecord {
  public:
    using Clock = std::chrono::steady_clock;
    using FileCallback = std::function<void(const std::string& path, int maxAgeSeconds)>;
    using ErrorCallback = std::function<void(int status)>;

    // The numbers are those the record has always used.
    enum class State : int { Downloading = 1, Cached = 3 };
    static constexpr State Downloading = State::Downloading;
    static constexpr State Cached = State::Cached;

    struct PendingRequest {
        FileCallback onCached;
        ErrorCallback onError;
    };

    CacheRecord(std::string filePath, std::string contentType, State state, uint64_t size,
                Clock::time_point expiry);
    // Requests still waiting when the last owner lets go are failed.
    ~CacheRecord();
    CacheRecord(const CacheRecord&) = delete;
    CacheRecord& operator=(const CacheRecord&) = delete;

    State getState() const;
    std::string getFilePath() const;
    std::string getContentType() const;
    uint64_t getSize() const;
    Clock::time_point getExpiry() const;
    std::size_t pendingCount() const;

    void setState(State value);
    void setSize(uint64_t value);
    void setFilePath(const std::string& value);
    void setContentType(const std::string& value);
    void setExpiry(Clock::time_point value);
    void setExpirySeconds(int seconds);
    // Whole seconds until expiry, truncated toward zero, never below 0.
    int secondsUntilExpiry() const;

    // A cached record whose expiry is not after now turns to downloading in the same step; true when
    // this caller is to run the refresh.
    bool beginRefreshIfExpired(Clock::time_point now);
    // Queues the request while the record is downloading; false (nothing queued) once it is cached.
    bool addPendingRequest(PendingRequest request);
    // The file is in place: filePath and the cached state are taken in one step.
    void completeWith(const std::string& path, uint64_t bytes);
    // Answers every waiting request in arrival order, with no lock held during the calls.
    void servePendingRequests(const std::string& relativePath);
    void failPendingRequests(int status);

  private:
    std::deque<PendingRequest> takePending();

    mutable std::shared_mutex lock;
    State state;
    std::string filePath;
    std::string contentType;
    uint64_t size;
    Clock::time_point expiry;
    std::deque<PendingRequest> pendingRequests;
};

// What one object may take on disk, and all objects together (see CachingProxy).
constexpr uint64_t originObjectBytesLimit = 64ULL << 20;
constexpr uint64_t originCacheBytesLimit = 1ULL << 30;

// The limits and transfer an origin cache is made with. The defaults are the server's; tests collect the
// fetches instead of running them and lower the limits.
struct OriginCacheOptions {
    // Runs the transfer of one fetch (the origin request); empty: the origin client (OriginDownload).
    std::function<void(const std::shared_ptr<OriginFetch>&)> transfer;
    uint64_t objectBytes = originObjectBytesLimit;
    uint64_t cacheBytes = originCacheBytesLimit;
};

// The index of the origin objects by key, over the proxy cache directory; recordsLock guards the index.
class CachingProxy {
  public:
    using Clock = CacheRecord::Clock;
    using Headers = std::map<std::string, std::string>;
    using HeadersCallback = std::function<void(Headers&)>;
    using FileCallback = CacheRecord::FileCallback;
    using ErrorCallback = CacheRecord::ErrorCallback;
    // The download as a streamed requester reads it: the file being written, the bytes of it on disk and
    // the object's length. Runs on the fetch's strand each time a write has landed.
    using DataCallback =
        std::function<void(const std::string& filePath, uint64_t bytesOnDisk, uint64_t length)>;
    using TransformCallback = std::function<void(std::string&)>;
    // Whether the origin's MIME type is one the requester can use for the object it asked for.
    using TypeCheck = std::function<bool(const std::string& mimeType)>;
    using Transfer = std::function<void(const std::shared_ptr<OriginFetch>&)>;

    static constexpr int defaultMaxAgeSeconds = 6;
    static constexpr auto pruneInterval = std::chrono::seconds(60);
    // What one object may take on disk (a playlist, which is read back and rewritten in memory, less),
    // and what all objects together may: cached files and the announced lengths of running downloads.
    static constexpr uint64_t maxObjectBytes = originObjectBytesLimit;
    static constexpr uint64_t maxPlaylistBytes = 1ULL << 20;
    static constexpr uint64_t maxCacheBytes = originCacheBytesLimit;

    // The process-wide cache, made (and rebuilt from the directory) on first use.
    static CachingProxy& instance();

    // A cache of its own, rebuilt from the current proxy cache directory.
    explicit CachingProxy(OriginCacheOptions options = {});
    CachingProxy(const CachingProxy&) = delete;
    CachingProxy& operator=(const CachingProxy&) = delete;

    // Answers one request for the origin object at url through exactly one of: onCached (a hit or a
    // waited-for fetch), onDownloaded (a fetch this request started; after onHeaders and, when given,
    // the growth of the download's file through onData), or onError. onCached and onError of a waiting
    // request run on the strand of the request that fetched.
    void httpGet(boost::asio::io_context& ioContext, boost::asio::io_context::strand& strand,
                 const std::shared_ptr<boost::asio::ssl::context>& sslContext, const std::string& url,
                 const std::shared_ptr<Headers>& requestHeaders, HeadersCallback onHeaders, FileCallback onDownloaded,
                 ErrorCallback onError, DataCallback onData, FileCallback onCached, TransformCallback transform,
                 TypeCheck acceptType = {});

    static std::string cacheKey(const std::string& url, const std::string& method);
    // The file path without the configured cache directory in front ("/KEY.ext"); "" stays "".
    static std::string relativeCachePath(const std::string& filePath);
    static bool isCacheablePath(const std::string& path);
    // The player's headers that may go to the origin: an allow-list, so credentials, cookies, the Host
    // and hop-by-hop headers never leave this server.
    static std::shared_ptr<Headers> filterUpstreamHeaders(const HeaderFields& requestHeaders);
    // Sets the record's expiry from the origin's cache-control header (max-age), else the default.
    static void applyCacheControl(const Headers& responseHeaders, CacheRecord& record);

    bool hasCacheRecord(const std::string& url);
    std::string getCacheFilePath(const std::string& url);
    std::shared_ptr<CacheRecord> findRecord(const std::string& key);
    void removeRecord(const std::string& key);
    // Removes the key only while it still names this record, so a fetch never drops a newer one.
    bool removeRecordIf(const std::string& key, const std::shared_ptr<CacheRecord>& record);
    // Takes bytes of the cache's room for the record's new body (its size becomes bytes): other records'
    // files go when needed, those that expire soonest first; downloads under way keep theirs. False, with
    // nothing removed, when the room cannot be had.
    bool reserveSpace(const std::shared_ptr<CacheRecord>& record, uint64_t bytes);
    uint64_t objectLimit() const { return options.objectBytes; }
    // Deletes the files of expired records and drops them from the index.
    void pruneExpired();
    void rebuildCache();
    std::size_t recordCount();

  private:
    void startFetch(const std::shared_ptr<CacheRecord>& record, const std::string& key, const std::string& url,
                    boost::asio::io_context& ioContext, boost::asio::io_context::strand& strand,
                    const std::shared_ptr<boost::asio::ssl::context>& sslContext,
                    const std::shared_ptr<Headers>& requestHeaders, HeadersCallback onHeaders,
                    FileCallback onDownloaded, ErrorCallback onError, DataCallback onData,
                    TransformCallback transform, TypeCheck acceptType);

    std::map<std::string, std::shared_ptr<CacheRecord>> records;
    std::shared_mutex recordsLock;
    Clock::time_point lastPrune{};
    const OriginCacheOptions options;
};
