// Static files of the web root (and of the proxy cache directory): path resolution inside the root,
// ETag and If-None-Match, single byte ranges; the transfer itself is the connection's.

#include "routing/routes/StaticRoutes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "HttpHelpers.h"
#include "ServerConfig.h"
#include "hashing.h"
#include "http/ContentTypes.h"
#include "logger.h"
#include "relay/CachingProxy.h"
#include "routing/ByteRange.h"
#include "routing/Exchange.h"
#include "routing/RequestClassifier.h"
#include "routing/RouteServices.h"
#include "routing/routes/CacheRoutes.h"

using namespace std::string_view_literals;

namespace {

// Whether a canonical path is the canonical root or lies below it. Both are absolute, with no empty,
// "." or ".." element, so the root's elements are the file's first ones exactly when the root's text
// starts the file's and is followed by a separator or by nothing.
bool liesInside(std::string_view file, std::string_view root) {
    if (!root.empty() && root.back() == '/') {
        root.remove_suffix(1);
    }
    if (file.size() < root.size() || file.compare(0, root.size(), root) != 0) {
        return false;
    }
    return file.size() == root.size() || file[root.size()] == '/';
}

// The canonical form of a root, remembered per worker thread for a few seconds: resolving it costs a
// system call per path element, and a root moved elsewhere takes effect soon enough. The text stays
// valid until this thread's next call.
const std::string& canonicalRootOf(const std::string& root, std::error_code& error) {
    struct Entry {
        std::string canonical;
        std::chrono::steady_clock::time_point until;
    };
    thread_local std::map<std::string, Entry, std::less<>> cache;
    static const std::string none;
    const auto now = std::chrono::steady_clock::now();
    if (const auto it = cache.find(root); it != cache.end() && it->second.until > now) {
        return it->second.canonical;
    }
    auto canonical = std::filesystem::canonical(root, error);
    if (error) {
        cache.erase(root);
        return none;
    }
    if (cache.size() > 16) {
        cache.clear();
    }
    Entry& entry = cache[root];
    entry = {canonical.string(), now + std::chrono::seconds(5)};
    return entry.canonical;
}

// Finds the file of a request path whose "." and ".." segments were refused, below the canonical root:
// its canonical path and its status (links followed). Without a symbolic link below the canonical root
// the join of the two is canonical already once empty segments are dropped, so only the elements below
// the root are looked at: one readlink per directory and one lstat for the last element, whose status
// is the file's. A link, a missing directory or a trailing separator has the whole path resolved, and
// what a link leads to must still lie inside the root. linkFree tells that no link was followed, so
// that the file can be opened without following one. The path is joined in resolved's own room. False:
// no such file inside the root (resolved then holds no meaning).
bool findFileBelowRoot(const std::string& canonicalRoot, const std::string& requestPath,
                       const std::string& filePath, std::string& resolved, struct stat& status, bool& linkFree) {
    linkFree = false;
    const auto resolveWhole = [&] {
        std::error_code error;
        resolved = std::filesystem::canonical(filePath, error).string();
        return !error && liesInside(resolved, canonicalRoot) && ::stat(resolved.c_str(), &status) == 0;
    };
    std::string& joined = resolved;
    joined.assign(canonicalRoot);
    if (!joined.empty() && joined.back() == '/') {
        joined.pop_back();
    }
    if (requestPath.empty() || requestPath.back() == '/') {
        return resolveWhole();
    }
    std::size_t start = 0;
    while (start < requestPath.size()) {
        auto end = requestPath.find('/', start);
        if (end == std::string::npos) {
            end = requestPath.size();
        }
        if (end > start) {
            joined += '/';
            joined.append(requestPath, start, end - start);
            if (end < requestPath.size()) {
                char target[1];
                if (::readlink(joined.c_str(), target, sizeof(target)) >= 0 || errno != EINVAL) {
                    return resolveWhole();
                }
            }
        }
        start = end + 1;
    }
    if (::lstat(joined.c_str(), &status) != 0) {
        return false;
    }
    if (S_ISLNK(status.st_mode)) {
        return resolveWhole();
    }
    if (joined.empty()) {
        joined = "/";
    }
    linkFree = true;
    return true;
}

// A descriptor closed with its holder unless released.
struct OwnedDescriptor {
    OwnedDescriptor() = default;
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    ~OwnedDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int release() { return std::exchange(fd, -1); }
    int fd = -1;
};

// The folders below the web root that hold HLS segments, open per worker thread for a few seconds, so
// that a segment costs one open and one status call: the folder was resolved and found inside the
// canonical root when it was opened, and a name is opened below the folder's descriptor without
// following a link, so neither a link in the folder nor a folder replaced meanwhile leads elsewhere. A
// folder moved away by the operator is still read for those seconds, as the root's resolution is. A
// sweep on the worker's io_context (run by that thread alone) closes the folders no request has renewed,
// so that players gone for good leave no descriptor behind.
class SegmentFolders {
  public:
    SegmentFolders() = default;
    SegmentFolders(const SegmentFolders&) = delete;
    SegmentFolders& operator=(const SegmentFolders&) = delete;
    ~SegmentFolders() { clear(); }

    // The descriptor of the regular file below the root (a request path ending in a file name), with
    // its status; -1 when it is not found that way, which leaves the request to the general lookup.
    int open(const std::string& canonicalRoot, const std::string& root, const std::string& requestPath,
             struct stat& status, boost::asio::io_context& context) {
        const auto slash = requestPath.rfind('/');
        if (slash == std::string::npos || slash + 1 == requestPath.size()) {
            return -1;
        }
        const std::string folderPath = root + requestPath.substr(0, slash);
        const int folder = folderFor(canonicalRoot, folderPath, context);
        if (folder < 0) {
            return -1;
        }
        const int fd = ::openat(folder, requestPath.c_str() + slash + 1, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            // A missing name may be a folder made anew since: it is looked up again next time.
            if (errno == ENOENT) {
                forget(folderPath);
            }
            return -1;
        }
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

  private:
    struct Folder {
        int fd = -1;
        std::chrono::steady_clock::time_point until;
    };

    int folderFor(const std::string& canonicalRoot, const std::string& folderPath,
                  boost::asio::io_context& context) {
        const auto now = std::chrono::steady_clock::now();
        if (const auto it = folders.find(folderPath); it != folders.end()) {
            if (it->second.until > now) {
                return it->second.fd;
            }
            forget(folderPath);
        }
        std::error_code error;
        const auto canonical = std::filesystem::canonical(folderPath, error);
        if (error || !liesInside(canonical.native(), canonicalRoot)) {
            return -1;
        }
        // The canonical path has no link: each element is opened without following one, so that a
        // link put in place since the path was resolved fails the open.
        int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        for (const auto& element : canonical.relative_path()) {
            if (fd < 0 || element.empty()) {
                break;
            }
            const int next = ::openat(fd, element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ::close(fd);
            fd = next;
        }
        if (fd < 0) {
            return -1;
        }
        if (folders.size() >= 16) {
            clear();
        }
        folders[folderPath] = {fd, now + folderLifetime};
        scheduleSweep(context);
        return fd;
    }

    // The timer is owned by its handler, so it goes with the io_context whether or not it has run.
    void scheduleSweep(boost::asio::io_context& context) {
        if (sweepPending) {
            return;
        }
        sweepPending = true;
        auto timer = std::make_shared<boost::asio::steady_timer>(context, folderLifetime);
        timer->async_wait([timer, &context](const boost::system::error_code& error) {
            if (!error) {
                forThisThread().sweep(context);
            }
        });
    }

    void sweep(boost::asio::io_context& context) {
        sweepPending = false;
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(folders, [now](const auto& entry) {
            if (entry.second.until > now) {
                return false;
            }
            ::close(entry.second.fd);
            return true;
        });
        if (!folders.empty()) {
            scheduleSweep(context);
        }
    }

    void forget(const std::string& folderPath) {
        if (const auto it = folders.find(folderPath); it != folders.end()) {
            ::close(it->second.fd);
            folders.erase(it);
        }
    }

    void clear() {
        for (const auto& [path, folder] : folders) {
            ::close(folder.fd);
        }
        folders.clear();
    }

    static constexpr std::chrono::seconds folderLifetime{5};
    std::map<std::string, Folder> folders;
    bool sweepPending = false;

  public:
    // This thread's folders.
    static SegmentFolders& forThisThread() {
        thread_local SegmentFolders threadFolders;
        return threadFolders;
    }
};

// The ETag of a file: the MD5 of its modification second and its path, remembered per worker thread
// for the files asked for lately (every player asks for the same few segments).
const std::string& etagOf(const std::string& filePath, int64_t modifiedSeconds) {
    struct Entry {
        int64_t modifiedSeconds = 0;
        std::string etag;
    };
    thread_local std::unordered_map<std::string, Entry> recent;
    if (const auto it = recent.find(filePath); it != recent.end() && it->second.modifiedSeconds == modifiedSeconds) {
        return it->second.etag;
    }
    if (recent.size() >= 64) {
        recent.clear();
    }
    Entry& entry = recent[filePath];
    entry.modifiedSeconds = modifiedSeconds;
    entry.etag = md5Hex(std::to_string(modifiedSeconds) + filePath);
    return entry.etag;
}

// The extension of the file name: its last "." and what follows, or "" without one.
std::string fileExtension(const std::string& path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return {};
    }
    return path.substr(dot);
}

// What a static answer is made in, lent per thread and taken back with its room, so that the paths and
// head lines of a request are written into the storage an earlier answer left. An answer made while
// another is (the origin cache may serve one inside a call) borrows one of its own.
struct StaticScratch {
    std::string requestPath;
    std::string rootText;
    FileTransfer transfer;
};

class LentScratch {
  public:
    LentScratch() {
        auto& spare = spares();
        if (spare.empty()) {
            held = std::make_unique<StaticScratch>();
        } else {
            held = std::move(spare.back());
            spare.pop_back();
        }
    }
    LentScratch(const LentScratch&) = delete;
    LentScratch& operator=(const LentScratch&) = delete;
    ~LentScratch() {
        auto& spare = spares();
        if (spare.size() < 4) {
            spare.push_back(std::move(held));
        }
    }
    StaticScratch* operator->() { return held.get(); }

  private:
    static std::vector<std::unique_ptr<StaticScratch>>& spares() {
        thread_local std::vector<std::unique_ptr<StaticScratch>> spare;
        return spare;
    }
    std::unique_ptr<StaticScratch> held;
};

// The Content-Type line of a file extension, remembered per thread for the last extension asked (files
// of one kind are asked for one after another); valid until this thread's next call.
const std::string& contentTypeLineOf(const std::string& extension) {
    thread_local bool made = false;
    thread_local std::string lastExtension;
    thread_local std::string line;
    if (!made || extension != lastExtension) {
        line.assign("Content-Type: "sv).append(mimeTypeForExtension(extension)).append("\r\n"sv);
        lastExtension = extension;
        made = true;
    }
    return line;
}

// The next header line of lines, made empty: a line left by an earlier answer is written again in its
// own room.
std::string& nextLine(std::vector<std::string>& lines, std::size_t& used) {
    if (used < lines.size()) {
        std::string& line = lines[used++];
        line.clear();
        return line;
    }
    ++used;
    return lines.emplace_back();
}

} // namespace

void negotiateStaticFileInto(const HeaderFields& requestHeaders, const std::string& filePath, uint64_t size,
                             const std::string& etag, int playlistCacheSeconds,
                             const std::vector<std::string>& extraHeaders, StaticFileAnswer& answer) {
    answer.status = 200;
    answer.cacheSeconds = 0;
    answer.offset = 0;
    answer.count = 0;
    answer.contentTypeLine.clear();
    auto& lines = answer.headerLines;
    std::size_t used = 0;
    if (const auto it = requestHeaders.find("if-none-match"); it != requestHeaders.end() && it->second == etag) {
        answer.status = 304;
        answer.reason.assign("Not Modified");
        answer.contentTypeLine.assign(CONTENT_TYPE_NONE);
        nextLine(lines, used).append("ETag: ").append(etag);
        lines.resize(used);
        return;
    }

    answer.reason.assign("OK");
    answer.count = size;
    ByteRange range;
    if (const auto it = requestHeaders.find("range"); it != requestHeaders.end()) {
        range = parseByteRange(it->second, size);
        if (range.kind == ByteRange::Kind::Unsatisfiable) {
            answer.status = 416;
            answer.reason.assign("Range Not Satisfiable");
            answer.contentTypeLine.assign(CONTENT_TYPE_NONE);
            answer.count = 0;
            appendDecimal(nextLine(lines, used).append("Content-Range: bytes */"), size);
            lines.resize(used);
            return;
        }
        if (range.kind == ByteRange::Kind::Satisfiable) {
            answer.status = 206;
            answer.reason.assign("Partial Content");
            answer.offset = range.first;
            answer.count = range.last - range.first + 1;
        }
    }

    const std::string extension = fileExtension(filePath);
    answer.cacheSeconds = extension == ".m3u8" ? playlistCacheSeconds : 300;
    appendDecimal(nextLine(lines, used).append("Content-Length: "sv), answer.count);
    nextLine(lines, used).append("Accept-Ranges: bytes"sv);
    nextLine(lines, used).append("ETag: "sv).append(etag);
    if (answer.status == 206) {
        std::string& contentRange = nextLine(lines, used).append("Content-Range: bytes "sv);
        appendDecimal(contentRange, range.first);
        contentRange += '-';
        appendDecimal(contentRange, range.last);
        contentRange += '/';
        appendDecimal(contentRange, size);
    }
    for (const auto& extra : extraHeaders) {
        nextLine(lines, used).append(extra);
    }
    lines.resize(used);
    answer.contentTypeLine.assign(contentTypeLineOf(extension));
}

StaticFileAnswer negotiateStaticFile(const HeaderFields& requestHeaders, const std::string& filePath, uint64_t size,
                                     const std::string& etag, int playlistCacheSeconds,
                                     const std::vector<std::string>& extraHeaders) {
    StaticFileAnswer answer;
    negotiateStaticFileInto(requestHeaders, filePath, size, etag, playlistCacheSeconds, extraHeaders, answer);
    return answer;
}

void handleStaticFile(Exchange& exchange, RouteServices& services, const std::string& path,
                      const boost::filesystem::path& root, const std::vector<std::string>& extraHeaders,
                      int cacheSeconds) {
    LentScratch scratch;
    const bool fromWebRoot = root.empty();
    std::string& rootText = scratch->rootText;
    rootText.assign(fromWebRoot ? services.config().webroot : root.native());
    std::string& requestPath = scratch->requestPath;
    requestPath.assign(path);

    // The transfer is filled in place: the resolved path, the path the log names, the negotiated head.
    FileTransfer& transfer = scratch->transfer;
    std::string& resolved = transfer.path;
    std::string& filePath = transfer.shownPath;
    resolved.clear();
    transfer.descriptor = -1;
    struct stat status {};
    bool linkFree = false;
    // A segment file opened below its folder's descriptor (plain connections: sendfile takes it as it is).
    OwnedDescriptor segment;
    try {
        if (!isSafeRequestPath(requestPath)) {
            exchange.reply(Reply::notFound());
            return;
        }
        sanitizePath(requestPath);
        // HLS segments and artwork of relayed mounts come from their origin through the cache.
        if (fromWebRoot && CachingProxy::isCacheablePath(requestPath)) {
            const bool answered = boost::algorithm::starts_with(requestPath, "/hls/")
                                      ? handleHLSSegmentResponseFromCache(exchange, services, requestPath)
                                      : handleArtworkResponseFromCache(exchange, services, requestPath);
            if (answered) {
                return;
            }
        }
        filePath.assign(rootText);
        if (!boost::algorithm::starts_with(requestPath, "/") && !boost::algorithm::ends_with(rootText, "/")) {
            filePath += "/";
        }
        filePath += requestPath;

        // Symbolic links are followed, but what they lead to must still lie inside the root.
        std::error_code error;
        const std::string& canonicalRoot = canonicalRootOf(rootText, error);
        if (!error && fromWebRoot && boost::algorithm::starts_with(requestPath, "/hls/") && !exchange.connectionFacts().tls) {
            segment.fd = SegmentFolders::forThisThread().open(canonicalRoot, rootText, requestPath, status,
                                                              exchange.executor().context());
        }
        if (segment.fd < 0 &&
            (error || !findFileBelowRoot(canonicalRoot, requestPath, filePath, resolved, status, linkFree))) {
            exchange.reply(Reply::notFound());
            return;
        }
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "{}", escapeLogText(e.what()));
        exchange.reply(Reply::notFound());
        return;
    }

    if (!S_ISREG(status.st_mode)) {
        exchange.reply(Reply::notFound());
        return;
    }

    // Valid until this thread's next ETag: the negotiation copies it into its lines.
    const std::string& etag = etagOf(filePath, static_cast<int64_t>(status.st_mtim.tv_sec));
    negotiateStaticFileInto(exchange.currentRequest().headers, filePath, static_cast<uint64_t>(status.st_size),
                            etag, cacheSeconds, extraHeaders, transfer);
    if (transfer.status == 304 || transfer.status == 416) {
        Reply reply = Reply::withBody(transfer.status, transfer.reason, std::string(), transfer.contentTypeLine);
        for (const auto& line : transfer.headerLines) {
            reply.headerLine(line);
        }
        exchange.reply(std::move(reply));
        return;
    }

    transfer.linkFree = linkFree;
    transfer.descriptor = segment.release();
    exchange.sendFile(transfer);
    transfer.descriptor = -1;
}
