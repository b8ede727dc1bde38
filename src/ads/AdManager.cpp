// The advert download cache: one fetch per advert URL into the ad cache directory, its waiters
// answered with the finished file.

#include "ads/AdManager.h"

#include "AsyncFile.h"
#include "ServerConfig.h"
#include "SignedDecimal.h"
#include "TextChars.h"
#include "hashing.h"
#include "logger.h"

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <deque>
#include <mutex>
#include <optional>

namespace {

// A signed 64-bit decimal with an optional sign; nothing for any other text.
std::optional<int64_t> parseContentLength(const std::string& text) {
    // The limit is one above INT64_MAX because the smallest int64_t has that magnitude. So
    // "-9223372036854775808" is accepted, while the same digits without the minus sign pass the
    // parser and are turned away by the next test.
    const auto parsed = parseSignedDecimal(text, static_cast<uint64_t>(INT64_MAX) + 1);
    if (!parsed || (!parsed->negative && parsed->magnitude > static_cast<uint64_t>(INT64_MAX))) {
        return std::nullopt;
    }
    // The negation is done in unsigned arithmetic, where it wraps instead of overflowing: for
    // "-5", 0 - 5 becomes 2^64 - 5, which converts to -5. Negating after the cast would overflow
    // for the smallest value.
    return parsed->negative ? static_cast<int64_t>(0 - parsed->magnitude) : static_cast<int64_t>(parsed->magnitude);
}

// The process's download slots: a fetch that finds them all taken waits in the queue; each fetch that
// ends hands its slot to the oldest waiting one.
class DownloadSlots {
  public:
    // start runs at once with false, or later with true, from the thread whose fetch freed the slot.
    void enter(std::function<void(bool)> start) {
        {
            // The lock covers only the count and the queue. start runs after it is released,
            // because a fetch that ends at once calls leave(), which takes this same mutex.
            std::lock_guard lock(mutex);
            if (running >= maxConcurrentAdDownloads) {
                waiting.push_back(std::move(start));
                return;
            }
            ++running;
        }
        start(false);
    }
    void leave() {
        std::function<void(bool)> next;
        {
            std::lock_guard lock(mutex);
            if (waiting.empty()) {
                // The count falls only when nobody waits. Otherwise the slot passes straight to
                // the next fetch and running stays as it is, so a newcomer in enter() cannot take
                // the slot ahead of the queue.
                --running;
                return;
            }
            next = std::move(waiting.front());
            waiting.pop_front();
        }
        next(true);
    }

  private:
    std::mutex mutex;
    std::size_t running = 0;
    std::deque<std::function<void(bool)>> waiting;
};

DownloadSlots& downloadSlots() {
    // One instance serves every AdFile of the process, so the limit applies across all adverts and
    // cache managers. It is built on first use.
    static DownloadSlots slots;
    return slots;
}

} // namespace

// ---- AdFile

AdFile::AdFile(AdTransfer transferIn, AdClock clockIn) : transfer(std::move(transferIn)), clock(std::move(clockIn)) {}

// The record owns the file named by path, temporary or final, and deletes it with itself. An empty
// path means there is nothing on disk to remove, and a file that has already gone is not reported
// as an error.
AdFile::~AdFile() {
    if (path.empty()) {
        return;
    }
    boost::system::error_code error;
    boost::filesystem::remove(path, error);
    if (error && error != boost::system::errc::no_such_file_or_directory) {
        LOG(spdlog::level::err, "Failed to remove {}: {}", path, error.message());
    }
}

// Returns a copy made under the lock, since a running fetch may change path on another thread.
std::string AdFile::getPath() const {
    std::lock_guard lock(mutex);
    return path;
}

std::string AdFile::getEtag() const {
    std::lock_guard lock(mutex);
    return etag;
}

std::chrono::steady_clock::time_point AdFile::currentTime() const {
    return clock ? clock() : std::chrono::steady_clock::now();
}

// Decides by state how a request is answered. Ready and Refreshing answer at once with the known
// file, Downloading queues the callback, and Empty starts a fetch that carries the callback as its
// requester. An empty path given to onReady means failure. In the branches that call onReady
// directly, the lock is released first.
void AdFile::getAudioFile(boost::asio::io_context& io, boost::asio::io_context::strand& strand,
                          const std::shared_ptr<boost::asio::ssl::context>& tls,
                          const boost::filesystem::path& cacheDir, std::string urlIn, ReadyCallback onReady) {
    std::unique_lock lock(mutex);
    url = std::move(urlIn);
    const auto current = state.load();
    const std::string known = path;
    switch (current) {
    case AdFileState::Ready:
        // An age of exactly maxAge still counts as fresh. Beyond that the old file is still handed
        // out, and a revalidation runs behind it.
        if (currentTime() - lastChecked <= maxAge) {
            lock.unlock();
            onReady(known);
            return;
        }
        // The state changes while the lock is still held, so a second request arriving now sees
        // Refreshing and does not start another fetch.
        state.store(AdFileState::Refreshing);
        lock.unlock();
        onReady(known);
        // No requester is passed because this caller has already been answered with the old path;
        // passing it again would call it twice.
        startDownload(io, strand, tls, cacheDir, nullptr, true);
        return;
    case AdFileState::Refreshing:
        lock.unlock();
        onReady(known);
        return;
    case AdFileState::Downloading:
        waiting.push_back(std::move(onReady));
        return;
    case AdFileState::Empty:
        state.store(AdFileState::Downloading);
        lock.unlock();
        startDownload(io, strand, tls, cacheDir, std::move(onReady), false);
        return;
    }
}

void AdFile::notifyWaiters(const std::string& readyPath) {
    std::unique_lock lock(mutex);
    while (!waiting.empty()) {
        ReadyCallback next = std::move(waiting.front());
        waiting.pop_front();
        next(readyPath);
    }
}

void AdFile::startDownload(boost::asio::io_context& io, boost::asio::io_context::strand& strand,
                           const std::shared_ptr<boost::asio::ssl::context>& tls,
                           const boost::filesystem::path& cacheDir, ReadyCallback requester, bool revalidation) {
    auto download = std::make_shared<AdDownload>();
    download->ioContext = &io;
    download->strand = &strand;
    download->tls = tls;
    download->cacheDir = cacheDir;
    download->requester = std::move(requester);
    download->revalidation = revalidation;
    {
        std::lock_guard lock(mutex);
        download->url = url;
        // current marks the fetch that owns this record. Later steps compare against it, so a
        // fetch that has been replaced does not publish its file or clear its successor's entry.
        current = download;
    }
    // The shared pointer held by the callbacks keeps the record alive during the fetch, even when
    // the manager evicts it meanwhile. The destructor, and with it the file removal, waits until
    // they let go.
    auto self = shared_from_this();
    // A fetch that starts at once runs here; one that waited for a slot starts on its own strand, from
    // whichever thread ended the fetch before it.
    downloadSlots().enter([self, download](bool queued) {
        if (!queued) {
            download->holdsSlot = true;
            self->runTransfer(download);
            return;
        }
        boost::asio::post(*download->strand, [self, download] {
            download->holdsSlot = true;
            self->runTransfer(download);
        });
    });
}

void AdFile::runTransfer(const std::shared_ptr<AdDownload>& download) {
    // A transfer given to the constructor takes the place of the built-in download and receives
    // the same record and download state.
    if (transfer) {
        transfer(shared_from_this(), download);
        return;
    }
    runAdDownload(shared_from_this(), download);
}

void AdFile::endTransfer(const std::shared_ptr<AdDownload>& download) {
    // The flag makes this harmless to repeat: a slot is given back once per fetch, whichever path
    // ends it. Giving it back twice would let more fetches run than the limit allows.
    if (download->holdsSlot) {
        download->holdsSlot = false;
        downloadSlots().leave();
    }
}

void AdFile::answer(const std::shared_ptr<AdDownload>& download, const std::string& readyPath) {
    // Each requester gets exactly one outcome: the fetch's own requester first, then the queue.
    if (download->requester) {
        auto requester = std::move(download->requester);
        // A moved-from std::function has no guaranteed state, so it is cleared explicitly;
        // otherwise a later call could take it for a requester still to be answered.
        download->requester = nullptr;
        requester(readyPath);
    }
    notifyWaiters(readyPath);
}

void AdFile::failAtHead(const std::shared_ptr<AdDownload>& download) {
    // Set before the transfer is stopped, so data or an end reported afterwards is ignored and the
    // requester is not answered a second time.
    download->ended = true;
    endTransfer(download);
    {
        std::lock_guard lock(mutex);
        if (current == download) {
            current.reset();
        }
        state.store(AdFileState::Empty);
    }
    if (download->stopTransfer) {
        download->stopTransfer();
    }
    answer(download, std::string());
}

// Checks the response head and decides whether the body is wanted. False means the fetch is
// already settled, either failed or unchanged; true means a temporary file has been prepared for
// the data. The length is required because finishDownload judges completeness by it.
bool AdFile::onDownloadHead(const std::shared_ptr<AdDownload>& download,
                            const std::map<std::string, std::string>& headers) {
    download->headSeen = true;
    const auto length = headers.find("content-length");
    if (length == headers.end()) {
        LOG(spdlog::level::err, "Ad download failed: {} missing content-length header",
            escapeLogText(download->url));
        failAtHead(download);
        return false;
    }
    const auto parsed = parseContentLength(length->second);
    if (!parsed) {
        LOG(spdlog::level::err, "Ad download failed: {} had invalid content-length of \"{}\"",
            escapeLogText(download->url), escapeLogText(length->second));
        failAtHead(download);
        return false;
    }
    // A negative length turns into a huge unsigned number, for example -1 into 2^64 - 1, and so
    // meets the size limit below rather than a check of its own.
    download->expectedSize = static_cast<uint64_t>(*parsed);
    if (download->expectedSize > maxSize) {
        LOG(spdlog::level::err, "Ad exceeds max size, skipping: {} ({} bytes)", escapeLogText(download->url),
            download->expectedSize);
        failAtHead(download);
        return false;
    }
    // Without an ETag the length text stands in for it: if the server said "1000" before and says
    // "1000" now, the advert counts as unchanged.
    std::string candidate = length->second;
    if (const auto tag = headers.find("etag"); tag != headers.end()) {
        candidate = tag->second;
    }

    std::unique_lock lock(mutex);
    const auto now = state.load();
    // Only a record that already has a finished file can be unchanged. A first fetch arrives here
    // as Downloading and skips the comparison.
    if (now == AdFileState::Ready || now == AdFileState::Refreshing) {
        if (candidate == etag) {
            LOG(spdlog::level::info, "AdManager: ETag unchanged: {}", escapeLogText(candidate));
            // Restarts the maxAge period for the file already on disk. Nobody needs an answer
            // here, since requests made during Refreshing got the old path at once.
            lastChecked = currentTime();
            state.store(AdFileState::Ready);
            if (current == download) {
                current.reset();
            }
            download->ended = true;
            lock.unlock();
            if (download->stopTransfer) {
                download->stopTransfer();
            }
            endTransfer(download);
            return false;
        }
    }
    etag = candidate;
    // From here on new requests queue for the new file instead of receiving a path, because path
    // is about to name an unfinished one.
    state.store(AdFileState::Downloading);
    LOG(spdlog::level::info, "AdManager: New ad, downloading: {} (etag {})", escapeLogText(download->url),
        escapeLogText(candidate));
    // The temporary file lies in the cache directory itself, so the final rename stays within one
    // directory. The random name keeps fetches running at the same time apart.
    const std::string temp =
        (download->cacheDir / boost::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%.temp")).string();
    // The record now names the new temporary file and no longer its old final file.
    path = temp;
    lock.unlock();
    download->tempPath = temp;
    auto descriptor = openAsyncFile(temp, 1, *download->ioContext);
    // If the file cannot be opened, file stays null. The transfer may go on, but finishDownload
    // then finds the fetch incomplete and answers with an empty path.
    if (descriptor) {
        download->file = std::make_shared<tavl::async_stream_file>();
        download->file->descriptor = descriptor;
    }
    return true;
}

void AdFile::onDownloadData(const std::shared_ptr<AdDownload>& download, const char* data, std::size_t length) {
    if (download->ended || !download->file) {
        // Without an open file the bytes are dropped uncounted; the fetch ends as a mismatch.
        return;
    }
    // This looks at the bytes submitted before the present chunk, so one chunk may cross the
    // limit. Such a fetch still fails at the end, since expectedSize was at most maxSize and the
    // sizes then differ. ended stays false, so onDownloadEnd can still answer the requester.
    if (download->submittedSize > maxSize) {
        LOG(spdlog::level::err, "Ad exceeded max size: {}", escapeLogText(download->url));
        if (download->stopTransfer) {
            download->stopTransfer();
        }
        return;
    }
    AlignedWriteBuffer chunk;
    try {
        // The bytes are copied because the write finishes later, when the caller's buffer may
        // already be reused.
        chunk = makeAlignedWriteBuffer(std::string(data, length));
    } catch (const std::bad_alloc&) {
        LOG(spdlog::level::err, "Ad file audio buffer too small. Needed: {}", length);
        download->writeFailed = true;
        return;
    }
    // Counted on submission, while writtenSize grows on completion. Comparing both with
    // expectedSize shows a short body as well as a short write.
    download->submittedSize += length;
    asyncWriteFile(*download->strand, download->file, chunk,
                   [download](const boost::system::error_code& error, std::size_t written) {
                       // Only bytes that reached the file count; a failed write fails the fetch.
                       download->writtenSize += written;
                       if (error) {
                           LOG(spdlog::level::err, "Overlapped write to ad file failed. {}", error.message());
                           LOG(spdlog::level::err, "Error writing ad file: {}", error.message());
                           download->writeFailed = true;
                       }
                   });
}

void AdFile::onDownloadEnd(const std::shared_ptr<AdDownload>& download) {
    if (download->ended) {
        return;
    }
    download->ended = true;
    auto self = shared_from_this();
    // The file is judged and closed only once every write submitted to it has completed.
    if (download->file && download->file->pendingWrites.load() > 0) {
        download->file->onWritesDone = [self, download](boost::system::error_code, std::string) {
            self->finishDownload(download);
        };
        return;
    }
    finishDownload(download);
}

// Settles a fetch after its last write: closes the file, frees the slot, then publishes the file
// or discards it. Only the fetch still named by current may change the record's state and path.
void AdFile::finishDownload(const std::shared_ptr<AdDownload>& download) {
    if (download->file && download->file->descriptor) {
        boost::system::error_code ignored;
        download->file->descriptor->close(ignored);
    }
    endTransfer(download);
    std::unique_lock lock(mutex);
    const bool mine = current == download;
    if (mine) {
        current.reset();
    }
    if (!download->headSeen && download->revalidation && mine) {
        // A revalidation that got no answer keeps the existing file.
        lastChecked = currentTime();
        // Renewing lastChecked lets the old file serve for another maxAge before the server is
        // asked again. No answer is due, as a revalidation has no requester.
        state.store(AdFileState::Ready);
        return;
    }
    // With an announced length of 1000, a connection that breaks after 600 bytes leaves both
    // counters at 600, so the file is not published.
    const bool complete = download->file && !download->writeFailed && download->headSeen &&
                          download->writtenSize == download->expectedSize &&
                          download->submittedSize == download->expectedSize;
    if (complete && mine) {
        // The tag is part of the hashed text, so changed content at the same URL gets a different
        // file name from the earlier version.
        const boost::filesystem::path finalPath = download->cacheDir / (md5Hex(download->url + etag) + ".tavlcache");
        boost::system::error_code error;
        boost::filesystem::rename(download->tempPath, finalPath, error);
        if (!error) {
            path = finalPath.string();
            state.store(AdFileState::Ready);
            lastChecked = currentTime();
            // Copied under the lock, because path may change as soon as the lock is released.
            const std::string readyPath = path;
            lock.unlock();
            answer(download, readyPath);
            return;
        }
        LOG(spdlog::level::err, "Failed to rename {} to {}. {}", download->tempPath, finalPath.string(),
            error.message());
    }
    // Reached by incomplete fetches and by a failed rename. Going back to Empty lets the next
    // request try again, and path is cleared only if it names the temporary file deleted below.
    if (mine) {
        state.store(AdFileState::Empty);
        if (path == download->tempPath) {
            path.clear();
        }
    }
    lock.unlock();
    if (!download->tempPath.empty()) {
        removeFileQuietly(download->tempPath);
    }
    answer(download, std::string());
}

// ---- AdManager

AdManager::AdManager(AdCacheOptions optionsIn) : options(std::move(optionsIn)) {
    // This must come first: it sets cacheDir, which the cleaning then reads. No records exist yet,
    // so the files removed belong to none of this manager's adverts.
    updateCachePath();
    cleanCacheDirectory();
}

void AdManager::cleanCacheDirectory() {
    boost::filesystem::path dir;
    {
        std::lock_guard lock(mutex);
        dir = cacheDir;
    }
    boost::system::error_code error;
    if (!boost::filesystem::is_directory(dir, error)) {
        LOG(spdlog::level::err, "Failed to clean adcache - does not exist or is not a directory.");
        return;
    }
    try {
        for (const auto& entry : boost::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().string();
            // Only regular files with the two endings that AdFile gives its files are removed;
            // anything else in the directory stays.
            if (boost::filesystem::is_regular_file(entry.status()) &&
                (endsWith(name, ".tavlcache") || endsWith(name, ".temp"))) {
                LOG(spdlog::level::info, "Removing old cached ad: {}", name);
                boost::filesystem::remove(entry.path());
            }
        }
    } catch (const boost::filesystem::filesystem_error& e) {
        LOG(spdlog::level::err, "Failed to clean adcache: {}", e.what());
    }
}

void AdManager::updateCachePath() {
    const boost::filesystem::path configured(getConfig()->adCachePath);
    // Records dropped here are destroyed (and their files removed) once no running fetch holds them,
    // after the lock is released.
    std::map<std::string, std::pair<std::shared_ptr<AdFile>, std::list<std::string>::iterator>> dropped;
    std::lock_guard lock(mutex);
    // An unchanged path keeps all records, so calling this again costs no cached adverts.
    if (configured == cacheDir) {
        return;
    }
    if (!cacheDir.empty()) {
        LOG(spdlog::level::info, "Ad cache path changed, flushing cache.");
    }
    cacheDir = configured;
    dropped.swap(entries);
    // Must be emptied together with the map, whose records hold iterators into this list. The
    // front is the most recently requested URL.
    recency.clear();
}

// Finds or creates the record for a URL and keeps the records in order of last use. The manager's
// lock covers only this bookkeeping; the record then answers the request or fetches the file.
void AdManager::requestAdFile(boost::asio::io_context& io, boost::asio::io_context::strand& strand,
                              const std::shared_ptr<boost::asio::ssl::context>& tls, const std::string& url,
                              std::function<void(const std::string&)> onReady) {
    std::shared_ptr<AdFile> record;
    std::shared_ptr<AdFile> evicted;
    boost::filesystem::path dir;
    {
        std::lock_guard lock(mutex);
        const auto it = entries.find(url);
        if (it != entries.end()) {
            // splice moves the node without copying it, so the iterator stored in the map remains
            // valid.
            recency.splice(recency.begin(), recency, it->second.second);
            record = it->second.first;
        } else {
            record = std::make_shared<AdFile>(options.transfer, options.clock);
            // With a capacity of 2 and the order b, a, a request for c drops a and leaves c, b.
            // The test for an empty list matters at capacity 0, where the first record has nothing
            // to evict and is still added.
            if (entries.size() >= options.capacity && !recency.empty()) {
                const auto oldest = entries.find(recency.back());
                if (oldest != entries.end()) {
                    evicted = oldest->second.first;
                    entries.erase(oldest);
                }
                recency.pop_back();
            }
            // The URL goes into the list first, so that begin() is the iterator the map entry must
            // keep.
            recency.push_front(url);
            entries.emplace(url, std::make_pair(record, recency.begin()));
        }
        dir = cacheDir;
    }
    // An evicted record goes (and removes its file) here, outside the lock, unless a fetch still holds it.
    evicted.reset();
    // Called without the manager's lock, because the record may run onReady at once and that
    // callback may request another advert.
    record->getAudioFile(io, strand, tls, dir, url, std::move(onReady));
}

void requestAdvert(AdManager* adverts, boost::asio::io_context& io, boost::asio::io_context::strand& strand,
                   const std::shared_ptr<boost::asio::ssl::context>& tls, const std::string& url,
                   std::function<void(const std::string&)> onReady) {
    // Without a manager the callback still runs, with the same empty path that a failed fetch
    // gives, so callers need only one failure case.
    if (adverts == nullptr) {
        onReady(std::string());
        return;
    }
    adverts->requestAdFile(io, strand, tls, url, std::move(onReady));
}
