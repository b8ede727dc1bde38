// The origin cache's index and records: lookup, waiting requests, refresh, expiry, pruning, and the
// rebuild of the index from the cache directory.

#include "relay/CachingProxy.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <cctype>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>
#include <fmt/format.h>

#include "HttpHelpers.h"
#include "ServerConfig.h"
#include "hashing.h"
#include "logger.h"
#include "relay/OriginDownload.h"

namespace {

// Maps an origin URL to a record of a file on disk and decides for a request whether that file is
// served, a running download is joined or a new fetch starts. httpGet finds or inserts the record;
// the request that turns it to downloading runs startFetch, and later ones queue on the record
// until its queue is served or failed. recordsLock guards the index, and a record's own lock is
// taken inside it, not the other way round. A dying record calls its waiters back, so records
// leave the index by being moved out and are let go after recordsLock is released.
constexpr auto defaultLifetime = std::chrono::seconds(CachingProxy::defaultMaxAgeSeconds);

// Lower-case digits do not pass. rebuildCache skips a file whose name fails this test, so keys
// written in another form would not be found again after a restart.
bool isHexKey(const std::string& text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

// A name part that no other fetch of this process, or of a run before it, uses.
std::string uniqueTempPart() {
    // Two 32-bit draws fill the 64-bit seed once per process, which sets this run apart from
    // earlier ones; the atomic counter sets apart the fetches within the run, also when two
    // threads ask at once.
    static const uint64_t seed = [] {
        std::random_device device;
        return (static_cast<uint64_t>(device()) << 32) ^ device();
    }();
    static std::atomic<uint64_t> counter{0};
    return fmt::format("{:016X}{:08X}", seed, ++counter);
}

} // namespace

// ---- CacheRecord ----

CacheRecord::CacheRecord(std::string filePathIn, std::string contentTypeIn, State stateIn, uint64_t sizeIn,
                         Clock::time_point expiryIn)
    : state(stateIn), filePath(std::move(filePathIn)), contentType(std::move(contentTypeIn)), size(sizeIn),
      expiry(expiryIn) {}

// An exception that leaves a destructor ends the process, so one thrown by a waiter's callback
// stops here.
CacheRecord::~CacheRecord() {
    try {
        failPendingRequests(CacheFailure::BadGateway);
    } catch (...) {
    }
}

CacheRecord::State CacheRecord::getState() const {
    std::shared_lock guard(lock);
    return state;
}

std::string CacheRecord::getFilePath() const {
    std::shared_lock guard(lock);
    return filePath;
}

std::string CacheRecord::getContentType() const {
    std::shared_lock guard(lock);
    return contentType;
}

uint64_t CacheRecord::getSize() const {
    std::shared_lock guard(lock);
    return size;
}

CacheRecord::Clock::time_point CacheRecord::getExpiry() const {
    std::shared_lock guard(lock);
    return expiry;
}

std::size_t CacheRecord::pendingCount() const {
    std::shared_lock guard(lock);
    return pendingRequests.size();
}

void CacheRecord::setState(State value) {
    std::unique_lock guard(lock);
    state = value;
}

void CacheRecord::setSize(uint64_t value) {
    std::unique_lock guard(lock);
    size = value;
}

void CacheRecord::setFilePath(const std::string& value) {
    std::unique_lock guard(lock);
    filePath = value;
}

void CacheRecord::setContentType(const std::string& value) {
    std::unique_lock guard(lock);
    contentType = value;
}

void CacheRecord::setExpiry(Clock::time_point value) {
    std::unique_lock guard(lock);
    expiry = value;
}

// The expiry is on the steady clock, so a change of the system time does not move it. Zero or a
// negative number makes the record expired at once.
void CacheRecord::setExpirySeconds(int seconds) {
    setExpiry(Clock::now() + std::chrono::seconds(seconds));
}

int CacheRecord::secondsUntilExpiry() const {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(getExpiry() - Clock::now()).count();
    if (left <= 0) {
        return 0;
    }
    // The count is wider than int, so an expiry very far ahead is capped here instead of being
    // changed by the cast.
    return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(left);
}

// The test and the change share one exclusive lock, so of several requests that meet the same
// expired record one gets true and the others find it downloading. The old file path stays in the
// record meanwhile.
bool CacheRecord::beginRefreshIfExpired(Clock::time_point now) {
    std::unique_lock guard(lock);
    if (state == Cached && now >= expiry) {
        state = Downloading;
        return true;
    }
    return false;
}

// The state is tested under the same lock that completeWith takes. A request is therefore either
// queued before the record turns cached, and found by the takePending that follows, or refused,
// and then httpGet looks at the record again.
bool CacheRecord::addPendingRequest(PendingRequest request) {
    std::unique_lock guard(lock);
    if (state != Downloading) {
        return false;
    }
    pendingRequests.push_back(std::move(request));
    return true;
}

// Call this before servePendingRequests: in the other order a request could join the queue after
// it was emptied and would be left waiting. The expiry is not touched, so a refreshed record needs
// its new one set separately, or the next request refreshes it again.
void CacheRecord::completeWith(const std::string& path, uint64_t bytes) {
    std::unique_lock guard(lock);
    filePath = path;
    size = bytes;
    state = Cached;
}

// The swap leaves the queue empty, so a waiter is handed out once: the destructor's
// failPendingRequests finds nobody after the queue has been served.
std::deque<CacheRecord::PendingRequest> CacheRecord::takePending() {
    std::unique_lock guard(lock);
    std::deque<PendingRequest> out;
    out.swap(pendingRequests);
    return out;
}

void CacheRecord::servePendingRequests(const std::string& relativePath) {
    // Read once before the loop, so all waiters are told the same age.
    const int seconds = secondsUntilExpiry();
    // The queue is taken whole under the lock and answered outside it: a waiter's callback may use this
    // record again. The record is cached already, so nobody joins the queue after this.
    for (auto& request : takePending()) {
        if (request.onCached) {
            request.onCached(relativePath, seconds);
        }
    }
}

// The state stays as it is. While the record is still downloading, another request can queue after
// this call, and it is failed at the latest when the record is destroyed.
void CacheRecord::failPendingRequests(int status) {
    for (auto& request : takePending()) {
        if (request.onError) {
            request.onError(status);
        }
    }
}

// ---- CachingProxy ----

CachingProxy& CachingProxy::instance() {
    // The language runs this initialisation once, even when several threads come first together.
    // The constructor reads the proxy cache directory, so the configuration has to be loaded
    // before the first call.
    static CachingProxy proxy;
    return proxy;
}

CachingProxy::CachingProxy(OriginCacheOptions optionsIn) : options(std::move(optionsIn)) {
    rebuildCache();
}

// The key is also the start of the file's name, which lets rebuildCache restore the index from the
// directory without the URLs being stored.
std::string CachingProxy::cacheKey(const std::string& url, const std::string& method) {
    return md5Hex(url + method);
}

// Cuts by length alone and does not compare the beginning, so the path must have been made from
// the directory configured now. With "/var/cache" (10 characters), "/var/cache/K.ts" becomes
// "/K.ts". A path no longer than the directory, the empty one included, comes back unchanged.
std::string CachingProxy::relativeCachePath(const std::string& filePath) {
    const std::string& directory = getConfig()->proxyCachePath;
    if (filePath.size() > directory.size()) {
        return filePath.substr(directory.size());
    }
    return filePath;
}

bool CachingProxy::isCacheablePath(const std::string& path) {
    return boost::algorithm::starts_with(path, "/hls/") || boost::algorithm::starts_with(path, "/art/");
}

std::shared_ptr<CachingProxy::Headers> CachingProxy::filterUpstreamHeaders(const HeaderFields& requestHeaders) {
    // Content negotiation only (the client sends its own Accept); everything else of the player's request
    // stays here.
    static const std::set<std::string> allowed = {"accept-language"};
    auto out = std::make_shared<Headers>();
    for (const auto& [name, value] : requestHeaders) {
        // The comparison ignores case, but the header goes on with the name as the client spelled
        // it.
        if (allowed.count(boost::algorithm::to_lower_copy(name)) != 0) {
            out->emplace(name, value);
        }
    }
    return out;
}

void CachingProxy::applyCacheControl(const Headers& responseHeaders, CacheRecord& record) {
    bool applied = false;
    // Header names are matched exactly in this map, so the caller has to supply them in lower
    // case.
    if (const auto it = responseHeaders.find("cache-control"); it != responseHeaders.end()) {
        std::vector<std::string> pieces;
        boost::algorithm::split(pieces, it->second, [](char c) { return c == ','; });
        for (const auto& piece : pieces) {
            std::vector<std::string> parts;
            boost::algorithm::split(parts, piece, [](char c) { return c == '='; });
            if (parts.size() != 2 || parts[0] != "max-age") {
                continue;
            }
            int32_t seconds = 0;
            // The whole text must be a number that fits 32 bits: "60s" and "3000000000" are both
            // refused and logged, and the loop goes on with the next piece.
            if (!boost::conversion::try_lexical_convert(parts[1], seconds)) {
                LOG(spdlog::level::err, "Upstream response had invalid Cache-Control header: {}",
                    escapeLogText(it->second));
                continue;
            }
            // A later max-age overwrites an earlier one: "max-age=10,max-age=20" leaves 20
            // seconds.
            record.setExpirySeconds(seconds);
            applied = true;
        }
    }
    if (!applied) {
        record.setExpirySeconds(defaultMaxAgeSeconds);
    }
}

bool CachingProxy::hasCacheRecord(const std::string& url) {
    std::shared_lock guard(recordsLock);
    return records.count(cacheKey(url, "GET")) != 0;
}

std::string CachingProxy::getCacheFilePath(const std::string& url) {
    std::shared_lock guard(recordsLock);
    const auto it = records.find(cacheKey(url, "GET"));
    // The result is also empty for a known object whose first download is still running, since its
    // record starts without a path.
    return it == records.end() ? std::string() : it->second->getFilePath();
}

std::shared_ptr<CacheRecord> CachingProxy::findRecord(const std::string& key) {
    std::shared_lock guard(recordsLock);
    const auto it = records.find(key);
    return it == records.end() ? nullptr : it->second;
}

void CachingProxy::removeRecord(const std::string& key) {
    std::shared_ptr<CacheRecord> removed;
    {
        std::unique_lock guard(recordsLock);
        const auto it = records.find(key);
        if (it == records.end()) {
            return;
        }
        removed = std::move(it->second);
        records.erase(it);
    }
    // The record may fail its waiting requests as it goes: that happens outside the index lock.
}

bool CachingProxy::removeRecordIf(const std::string& key, const std::shared_ptr<CacheRecord>& record) {
    std::shared_ptr<CacheRecord> removed;
    {
        std::unique_lock guard(recordsLock);
        const auto it = records.find(key);
        // The caller's pointer keeps its record alive, so a newer record cannot have the same
        // address, and equal pointers do mean the same record.
        if (it == records.end() || it->second != record) {
            return false;
        }
        removed = std::move(it->second);
        records.erase(it);
    }
    return true;
}

std::size_t CachingProxy::recordCount() {
    std::shared_lock guard(recordsLock);
    return records.size();
}

// Adds up the other records, picks victims in order of expiry, and deletes only when they are
// enough. With a limit of 100, a request for 30 and cached records of 50 (expiring first) and 40,
// used is 90 against the 70 allowed; dropping the 50 leaves 40, so the second record stays.
bool CachingProxy::reserveSpace(const std::shared_ptr<CacheRecord>& record, uint64_t bytes) {
    const uint64_t limit = options.cacheBytes;
    // This test also keeps limit - bytes below from wrapping round, as both are unsigned.
    if (bytes > limit) {
        return false;
    }
    // Each record counts for at most the whole limit (an unreadable size is the largest value), so the
    // sum stays within 64 bits.
    const auto counted = [limit](const CacheRecord& r) { return std::min(r.getSize(), limit); };
    std::vector<std::shared_ptr<CacheRecord>> evicted;
    {
        std::unique_lock guard(recordsLock);
        uint64_t used = 0;
        std::vector<std::pair<Clock::time_point, decltype(records)::iterator>> candidates;
        for (auto it = records.begin(); it != records.end(); ++it) {
            // The record's old size is left out because the new body takes its place, and it must
            // not become a victim of its own reservation.
            if (it->second == record) {
                continue;
            }
            used += counted(*it->second);
            // A downloading record counts in used but is no candidate: its room is taken and
            // cannot be freed for another.
            if (it->second->getState() == CacheRecord::Cached) {
                candidates.emplace_back(it->second->getExpiry(), it);
            }
        }
        if (used > limit - bytes) {
            std::sort(candidates.begin(), candidates.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            uint64_t freeable = 0;
            std::size_t needed = 0;
            while (needed < candidates.size() && used - freeable > limit - bytes) {
                freeable += counted(*candidates[needed].second->second);
                ++needed;
            }
            // Up to here nothing has been deleted, so a refusal leaves the index and the files as
            // they were.
            if (used - freeable > limit - bytes) {
                return false;
            }
            for (std::size_t i = 0; i < needed; ++i) {
                // Erasing from a std::map leaves iterators to other entries valid, so the saved
                // ones can be used one after another.
                const auto it = candidates[i].second;
                const std::string path = it->second->getFilePath();
                if (!path.empty()) {
                    std::error_code ignored;
                    std::filesystem::remove(path, ignored);
                }
                evicted.push_back(std::move(it->second));
                records.erase(it);
            }
        }
        // Set while the index lock is still held, so the next reservation already counts these
        // bytes; otherwise two downloads could be given the same room.
        record->setSize(bytes);
    }
    return true;
}

// Walks the whole index under the exclusive lock, so lookups wait until the files are deleted.
void CachingProxy::pruneExpired() {
    std::vector<std::shared_ptr<CacheRecord>> removed;
    {
        std::unique_lock guard(recordsLock);
        const auto now = Clock::now();
        for (auto it = records.begin(); it != records.end();) {
            if (it->second->getExpiry() < now) {
                const std::string path = it->second->getFilePath();
                if (!path.empty()) {
                    std::error_code ignored;
                    std::filesystem::remove(path, ignored);
                }
                removed.push_back(std::move(it->second));
                it = records.erase(it);
            } else {
                ++it;
            }
        }
        // Set even when nothing had expired, so httpGet does not ask for another walk before
        // pruneInterval has passed.
        lastPrune = now;
    }
    // Dropped records fail their waiting requests once the index lock is released.
}

void CachingProxy::rebuildCache() {
    std::unique_lock guard(recordsLock);
    LOG(spdlog::level::info, "Rebuilding HLS cache");
    const std::filesystem::path directory = getConfig()->proxyCachePath;
    std::error_code error;
    // With the error argument a missing or unreadable directory does not throw: the cache then
    // starts without entries.
    std::filesystem::directory_iterator it(directory, error);
    if (error) {
        return;
    }
    const auto now = Clock::now();
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) {
            break;
        }
        const auto& entry = *it;
        std::error_code statusError;
        // Only plain files: a link could lead a cache name out of the directory.
        if (!entry.is_regular_file(statusError) || entry.is_symlink(statusError)) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        if (boost::algorithm::ends_with(name, ".temp")) {
            // A download that an earlier run left unfinished.
            std::error_code ignored;
            std::filesystem::remove(entry.path(), ignored);
            continue;
        }
        // The last dot splits the name, so "KEY.ts" gives the key "KEY" and the extension ".ts"; a
        // name without a dot is all key.
        const auto dot = name.rfind('.');
        const std::string key = dot == std::string::npos ? name : name.substr(0, dot);
        const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
        if (!isHexKey(key)) {
            continue;
        }
        std::error_code sizeError;
        const auto fileSize = std::filesystem::file_size(entry.path(), sizeError);
        // A file whose size cannot be read gets the largest value, which reserveSpace counts as
        // the whole limit.
        const uint64_t size = sizeError ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(fileSize);
        // A playlist from an earlier run is expired from the start, because beginRefreshIfExpired
        // takes an expiry equal to now as passed, so it is fetched anew. Other files get the
        // default lifetime counted from this start, as their former expiry is not stored.
        const auto expiry = extension == ".m3u8" ? now : now + defaultLifetime;
        // emplace keeps an entry that is already there, so a record in use is not replaced when
        // its key turns up in the directory.
        records.emplace(key, std::make_shared<CacheRecord>(entry.path().string(), mimeTypeForExtension(extension),
                                                           CacheRecord::Cached, size, expiry));
    }
}

void CachingProxy::httpGet(boost::asio::io_context& ioContext, boost::asio::io_context::strand& strand,
                           const std::shared_ptr<boost::asio::ssl::context>& sslContext, const std::string& url,
                           const std::shared_ptr<Headers>& requestHeaders, HeadersCallback onHeaders,
                           FileCallback onDownloaded, ErrorCallback onError, DataCallback onData,
                           FileCallback onCached, TransformCallback transform, TypeCheck acceptType) {
    // The decision is read under the shared lock and acted on after its release, because
    // pruneExpired takes the same mutex exclusively and would block on a lock this thread still
    // held.
    bool pruneDue = false;
    {
        std::shared_lock guard(recordsLock);
        pruneDue = lastPrune + pruneInterval < Clock::now();
    }
    if (pruneDue) {
        pruneExpired();
    }
    const std::string key = cacheKey(url, "GET");
    // Most of the work for a known object needs just the shared lock; the exclusive one is taken
    // when the key is absent.
    std::shared_ptr<CacheRecord> record = findRecord(key);
    if (!record) {
        std::unique_lock guard(recordsLock);
        auto& slot = records[key];
        // The key is looked up again because another request may have inserted it between the two
        // locks. Whoever finds the slot empty fills it as downloading before the lock goes, so the
        // rest join that fetch and do not start their own.
        if (!slot) {
            slot = std::make_shared<CacheRecord>(std::string(), std::string(), CacheRecord::Downloading, 0,
                                                 Clock::now() + defaultLifetime);
            // A copy is needed: slot refers into the map, and another thread may erase that entry
            // once the lock is released.
            record = slot;
            // Released before the fetch starts, since a transfer that used the index on this
            // thread would otherwise wait for its own lock.
            guard.unlock();
            startFetch(record, key, url, ioContext, strand, sslContext, requestHeaders, std::move(onHeaders),
                       std::move(onDownloaded), std::move(onError), std::move(onData), std::move(transform),
                       std::move(acceptType));
            return;
        }
        record = slot;
    }
    // A hit. A record that turns cached between the checks is served as cached; one that expires is
    // refreshed by exactly one request.
    for (;;) {
        if (record->beginRefreshIfExpired(Clock::now())) {
            startFetch(record, key, url, ioContext, strand, sslContext, requestHeaders, std::move(onHeaders),
                       std::move(onDownloaded), std::move(onError), std::move(onData), std::move(transform),
                       std::move(acceptType));
            return;
        }
        if (record->getState() == CacheRecord::Cached) {
            const std::string path = record->getFilePath();
            const int seconds = record->secondsUntilExpiry();
            // Expired in between: go round once more to refresh it.
            if (record->getState() == CacheRecord::Cached && record->getExpiry() > Clock::now()) {
                onCached(relativeCachePath(path), seconds);
                return;
            }
            continue;
        }
        // The callbacks are copied, not moved: when the record has turned cached and refuses the
        // request, the next round still needs them.
        if (record->addPendingRequest({onCached, onError})) {
            return;
        }
    }
}

void CachingProxy::startFetch(const std::shared_ptr<CacheRecord>& record, const std::string& key,
                              const std::string& url, boost::asio::io_context& ioContext,
                              boost::asio::io_context::strand& strand,
                              const std::shared_ptr<boost::asio::ssl::context>& sslContext,
                              const std::shared_ptr<Headers>& requestHeaders, HeadersCallback onHeaders,
                              FileCallback onDownloaded, ErrorCallback onError, DataCallback onData,
                              TransformCallback transform, TypeCheck acceptType) {
    auto fetch = std::make_shared<OriginFetch>();
    // The cache, the io_context and the strand are held as plain pointers, so all three must
    // outlive the fetch.
    fetch->proxy = this;
    fetch->record = record;
    fetch->key = key;
    fetch->url = url;
    fetch->ioContext = &ioContext;
    fetch->strand = &strand;
    fetch->sslContext = sslContext;
    fetch->requestHeaders = requestHeaders;
    fetch->onHeaders = std::move(onHeaders);
    fetch->onDownloaded = std::move(onDownloaded);
    fetch->onError = std::move(onError);
    fetch->onData = std::move(onData);
    fetch->transform = std::move(transform);
    fetch->acceptType = std::move(acceptType);
    // On a refresh this is the file of the expired body, still named by the record; on a first
    // fetch it is empty.
    fetch->previousFile = record->getFilePath();
    // The ".temp" ending lets rebuildCache delete what an interrupted run left behind. The unique
    // part keeps two fetches of one key apart, which can overlap when a record is removed and its
    // URL is requested again. The type is the one known before the origin answers, so it is empty
    // on a first fetch.
    fetch->tempPath = fmt::format("{}/{}{}.{}.temp", getConfig()->proxyCachePath, key,
                                  extensionForMimeType(record->getContentType()), uniqueTempPart());
    if (options.transfer) {
        options.transfer(fetch);
    } else {
        runOriginTransfer(fetch);
    }
}
