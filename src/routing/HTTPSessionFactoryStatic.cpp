// Static files of the web root: path resolution inside the root, ETag and If-None-Match, single byte
// ranges, and the body transfer (sendfile on plain sockets, 32768-byte chunks over TLS), closed when no
// byte has left for 15 seconds.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>

#include "AsyncFile.h"
#include "HttpHelpers.h"
#include "ServerConfig.h"
#include "hashing.h"
#include "logger.h"
#include "relay/CachingProxy.h"
#include "routing/ByteRange.h"
#include "routing/HTTPSessionFactory.h"
#include "Timings.h"

namespace {

constexpr std::size_t TLS_FILE_CHUNK = 32768;
// Files above this size are sent under TCP_CORK; smaller ones follow a head sent with MSG_MORE.
constexpr uint64_t CORKED_FILE_SIZE = 256 * 1024;

// Whether a canonical path is the canonical root or lies below it.
bool liesInside(const std::filesystem::path& file, const std::filesystem::path& root) {
    auto fileIt = file.begin();
    for (auto rootIt = root.begin(); rootIt != root.end(); ++rootIt, ++fileIt) {
        // A trailing separator of the root shows up as an empty last element.
        if (rootIt->empty() && std::next(rootIt) == root.end()) {
            break;
        }
        if (fileIt == file.end() || *fileIt != *rootIt) {
            return false;
        }
    }
    return true;
}

// The canonical form of a root, remembered per worker thread for a few seconds: resolving it costs a
// system call per path element, and a root moved elsewhere takes effect soon enough.
std::filesystem::path canonicalRootOf(const std::string& root, std::error_code& error) {
    struct Entry {
        std::filesystem::path canonical;
        std::chrono::steady_clock::time_point until;
    };
    thread_local std::map<std::string, Entry> cache;
    const auto now = std::chrono::steady_clock::now();
    if (const auto it = cache.find(root); it != cache.end() && it->second.until > now) {
        return it->second.canonical;
    }
    auto canonical = std::filesystem::canonical(root, error);
    if (error) {
        cache.erase(root);
        return {};
    }
    if (cache.size() > 16) {
        cache.clear();
    }
    cache[root] = {canonical, now + std::chrono::seconds(5)};
    return canonical;
}

// Finds the file of a request path whose "." and ".." segments were refused, below the canonical root:
// its canonical path and its status (links followed). Without a symbolic link below the canonical root
// the join of the two is canonical already once empty segments are dropped, so only the elements below
// the root are looked at: one readlink per directory and one lstat for the last element, whose status
// is the file's. A link, a missing directory or a trailing separator has the whole path resolved, and
// what a link leads to must still lie inside the root. linkFree tells that no link was followed, so
// that the file can be opened without following one. False: no such file inside the root.
bool findFileBelowRoot(const std::filesystem::path& canonicalRoot, const std::string& requestPath,
                       const std::string& filePath, std::filesystem::path& resolved, struct stat& status,
                       bool& linkFree) {
    linkFree = false;
    const auto resolveWhole = [&] {
        std::error_code error;
        resolved = std::filesystem::canonical(filePath, error);
        return !error && liesInside(resolved, canonicalRoot) && ::stat(resolved.c_str(), &status) == 0;
    };
    std::string joined = canonicalRoot.string();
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
    resolved = joined.empty() ? std::filesystem::path("/") : std::filesystem::path(joined);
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
// folder moved away by the operator is still read for those seconds, as the root's resolution is.
class SegmentFolders {
  public:
    SegmentFolders() = default;
    SegmentFolders(const SegmentFolders&) = delete;
    SegmentFolders& operator=(const SegmentFolders&) = delete;
    ~SegmentFolders() { clear(); }

    // The descriptor of the regular file below the root (a request path ending in a file name), with
    // its status; -1 when it is not found that way, which leaves the request to the general lookup.
    int open(const std::filesystem::path& canonicalRoot, const std::string& root, const std::string& requestPath,
             struct stat& status) {
        const auto slash = requestPath.rfind('/');
        if (slash == std::string::npos || slash + 1 == requestPath.size()) {
            return -1;
        }
        const std::string folderPath = root + requestPath.substr(0, slash);
        const int folder = folderFor(canonicalRoot, folderPath);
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

    int folderFor(const std::filesystem::path& canonicalRoot, const std::string& folderPath) {
        const auto now = std::chrono::steady_clock::now();
        if (const auto it = folders.find(folderPath); it != folders.end()) {
            if (it->second.until > now) {
                return it->second.fd;
            }
            forget(folderPath);
        }
        std::error_code error;
        const auto canonical = std::filesystem::canonical(folderPath, error);
        if (error || !liesInside(canonical, canonicalRoot)) {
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
        folders[folderPath] = {fd, now + std::chrono::seconds(5)};
        return fd;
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

    std::map<std::string, Folder> folders;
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

} // namespace

// The no-progress rule of a transfer: the connection closes when no byte has left for 15 seconds. The
// deadline runs from the last progress noted; its timer is set once and set again only when it fires
// before the deadline, so that the many passes of a large file cost no timer change each.
void HTTPSessionFactory::waitTransferDeadline(std::chrono::steady_clock::time_point due) {
    requestTimer.expires_at(due);
    requestTimer.async_wait(
        boost::asio::bind_executor(*strand, [self = shared_from_this()](const boost::system::error_code& error) {
            if (error || self->closed || !self->transferDeadlineOn) {
                return;
            }
            const auto next = self->transferProgressAt + tavl::timings().fileTransferStep;
            if (std::chrono::steady_clock::now() < next) {
                self->waitTransferDeadline(next);
                return;
            }
            self->close();
        }));
}

// Notes that bytes left (or that the transfer starts to wait), and sets the deadline's timer when it is
// not running yet.
void HTTPSessionFactory::noteTransferProgress() {
    transferProgressAt = std::chrono::steady_clock::now();
    if (!transferDeadlineOn) {
        transferDeadlineOn = true;
        waitTransferDeadline(transferProgressAt + tavl::timings().fileTransferStep);
    }
}

void HTTPSessionFactory::handleStaticFile(std::string requestPath, boost::filesystem::path root,
                                          std::vector<std::string> extraHeaders, int cacheSeconds) {
    const bool fromWebRoot = root.empty();
    if (fromWebRoot) {
        root = getConfig()->webroot;
    }

    std::filesystem::path resolved;
    std::string filePath;
    struct stat status {};
    bool linkFree = false;
    // A segment file opened below its folder's descriptor (plain connections: sendfile takes it as it is).
    OwnedDescriptor segment;
    try {
        if (!isSafeRequestPath(requestPath)) {
            sendNotFound();
            return;
        }
        sanitizePath(requestPath);
        // HLS segments and artwork of relayed mounts come from their origin through the cache.
        if (fromWebRoot && CachingProxy::isCacheablePath(requestPath)) {
            const bool answered = boost::algorithm::starts_with(requestPath, "/hls/")
                                      ? handleHLSSegmentResponseFromCache(requestPath)
                                      : handleArtworkResponseFromCache(requestPath);
            if (answered) {
                return;
            }
        }
        const std::string rootText = root.string();
        filePath = rootText;
        if (!boost::algorithm::starts_with(requestPath, "/") && !boost::algorithm::ends_with(rootText, "/")) {
            filePath += "/";
        }
        filePath += requestPath;

        // Symbolic links are followed, but what they lead to must still lie inside the root.
        std::error_code error;
        const auto canonicalRoot = canonicalRootOf(rootText, error);
        if (!error && fromWebRoot && !socket.useTLS && boost::algorithm::starts_with(requestPath, "/hls/")) {
            thread_local SegmentFolders segmentFolders;
            segment.fd = segmentFolders.open(canonicalRoot, rootText, requestPath, status);
        }
        if (segment.fd < 0 &&
            (error || !findFileBelowRoot(canonicalRoot, requestPath, filePath, resolved, status, linkFree))) {
            sendNotFound();
            return;
        }
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "{}", escapeLogText(e.what()));
        sendNotFound();
        return;
    }

    if (!S_ISREG(status.st_mode)) {
        sendNotFound();
        return;
    }

    const std::string etag = etagOf(filePath, static_cast<int64_t>(status.st_mtim.tv_sec));
    if (const auto it = requestHeaders.find("if-none-match"); it != requestHeaders.end() && it->second == etag) {
        sendStringResponse(304, "Not Modified", std::string(), CONTENT_TYPE_NONE, 0, {"ETag: " + etag});
        return;
    }

    const uint64_t size = static_cast<uint64_t>(status.st_size);
    int status200 = 200;
    std::string reason = "OK";
    uint64_t offset = 0;
    uint64_t count = size;
    std::string contentRange;
    if (const auto it = requestHeaders.find("range"); it != requestHeaders.end()) {
        const ByteRange range = parseByteRange(it->second, size);
        if (range.kind == ByteRange::Kind::Unsatisfiable) {
            sendStringResponse(416, "Range Not Satisfiable", std::string(), CONTENT_TYPE_NONE, 0,
                               {"Content-Range: bytes */" + std::to_string(size)});
            return;
        }
        if (range.kind == ByteRange::Kind::Satisfiable) {
            status200 = 206;
            reason = "Partial Content";
            offset = range.first;
            count = range.last - range.first + 1;
            contentRange = "Content-Range: bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                           "/" + std::to_string(size);
        }
    }

    const std::string extension = fileExtension(filePath);
    const int cache = extension == ".m3u8" ? cacheSeconds : 300;
    std::vector<std::string> lines = {"Content-Length: " + std::to_string(count), "Accept-Ranges: bytes",
                                      "ETag: " + etag};
    if (!contentRange.empty()) {
        lines.push_back(contentRange);
    }
    lines.insert(lines.end(), extraHeaders.begin(), extraHeaders.end());

    auto file = std::make_shared<tavl::async_stream_file>();
    if (!socket.useTLS) {
        // sendfile reads the file itself: the descriptor stays out of the event loop. A file found
        // without a link is opened without following one, so that a link put in its place meanwhile
        // is not followed out of the root.
        file->unregisteredDescriptor = segment.fd >= 0 ? segment.release()
                                                       : ::open(resolved.c_str(),
                                                                O_RDONLY | O_CLOEXEC | (linkFree ? O_NOFOLLOW : 0));
    } else {
        try {
            file->descriptor = openAsyncFile(resolved.string(), 0, server->ioContext);
        } catch (const std::exception& e) {
            LOG(spdlog::level::err, "{}", escapeLogText(e.what()));
            file->descriptor.reset();
        }
    }
    if (file->unregisteredDescriptor < 0 && (!file->descriptor || !file->descriptor->is_open())) {
        LOG(spdlog::level::err, "Failed to open static file: {}", escapeLogText(filePath));
        sendStringResponse(500, "Internal Server Error", std::string(), CONTENT_TYPE_NONE, 0, {});
        return;
    }

    writeResponseHeaders(status200, reason, std::string(), "Content-Type: " + mimeTypeForExtension(extension) + "\r\n",
                         cache, true, lines);
    auto self = shared_from_this();
    // The deadline of a plain transfer is armed once it has to wait for room: a file that the socket
    // takes at once costs no timer. A deadline running from before is replaced at once.
    transferDeadlineOn = false;
    if (requestTimer.expiry() != boost::asio::steady_timer::time_point::max()) {
        self->noteTransferProgress();
    }
    // On a plain connection the head goes out at once. With a file that one sendfile call usually takes,
    // MSG_MORE keeps the head for the first file bytes and the last sendfile piece pushes it all; a
    // larger file is corked for the whole transfer, so that every pass leaves in full segments. When
    // the socket takes only part of the head, the rest is written as below.
    if (!socket.useTLS && !request.headRequest && count > 0) {
        const bool large = count > CORKED_FILE_SIZE;
        if (large) {
            setCork(true);
        }
        const ssize_t sent = ::send(socket.lowest_layer()->native_handle(), writeBuffer.data(), writeBuffer.size(),
                                    (large ? 0 : MSG_MORE) | MSG_DONTWAIT | MSG_NOSIGNAL);
        const std::size_t headSent = sent > 0 ? static_cast<std::size_t>(sent) : 0;
        bytesWritten += headSent;
        if (headSent == writeBuffer.size()) {
            asyncWriteFileToSocket(file, count, offset);
            return;
        }
        writeBuffer.erase(0, headSent);
    }
    self->noteTransferProgress();
    // The head and the first file bytes leave in full segments.
    if (!corked) {
        setCork(true);
    }
    writeThenCallback(writeBuffer, [self, file, count, offset] {
        if (self->closed) {
            return;
        }
        if (self->request.headRequest) {
            self->endFileTransfer(file, true);
            return;
        }
        self->asyncWriteFileToSocket(file, count, offset);
    });
}

void HTTPSessionFactory::asyncWriteFileToSocket(std::shared_ptr<tavl::async_stream_file> file, uint64_t count,
                                                uint64_t offset) {
    if (count == 0) {
        endFileTransfer(file, true);
        return;
    }
    if (socket.useTLS) {
        if (offset > 0 && ::lseek(file->descriptor->native_handle(), static_cast<off_t>(offset), SEEK_SET) < 0) {
            endFileTransfer(file, false);
            return;
        }
        sendNextFileChunk(file, count);
        return;
    }
    auto self = shared_from_this();
    tavl::async_stream_file::asyncSendfile(
        file, *socket.lowest_layer(), *strand, static_cast<std::size_t>(count), static_cast<int64_t>(offset),
        [self, file, count](const boost::system::error_code& error, std::size_t sent) {
            self->bytesWritten += sent;
            self->request.bodyBytes += sent;
            self->endFileTransfer(file, !error && sent == count);
        },
        [self](std::size_t sent) {
            // Armed when the transfer first waits and again after every pass that sent bytes; a pass
            // that found the socket full leaves the running deadline as it is.
            if (!self->closed && (sent > 0 || !self->transferDeadlineOn)) {
                self->noteTransferProgress();
            }
        });
}

void HTTPSessionFactory::sendNextFileChunk(const std::shared_ptr<tavl::async_stream_file>& file, uint64_t count) {
    auto self = shared_from_this();
    self->noteTransferProgress();

    const auto want = static_cast<std::size_t>(std::min<uint64_t>(TLS_FILE_CHUNK, count));
    asyncReadFileChunk(
        file, *strand, file->buffer, want,
        [self, file, count](const boost::system::error_code&, std::size_t) {
            if (self->closed) {
                return;
            }
            ++self->fileWritesInFlight;
            boost::asio::async_write(
                self->socket, boost::asio::buffer(file->buffer),
                boost::asio::bind_executor(*self->strand, [self, file, count](const boost::system::error_code& error,
                                                                              std::size_t written) {
                    --self->fileWritesInFlight;
                    self->bytesWritten += written;
                    self->request.bodyBytes += written;
                    if (error) {
                        file->descriptor.reset();
                        self->handleError(error);
                        return;
                    }
                    if (self->closed) {
                        return;
                    }
                    if (written == 0) {
                        file->descriptor.reset();
                        self->close();
                        return;
                    }
                    const uint64_t remaining = count - std::min<uint64_t>(count, written);
                    if (remaining > 0) {
                        self->sendNextFileChunk(file, remaining);
                    } else {
                        self->endFileTransfer(file, true);
                    }
                }));
        },
        [self, file](const boost::system::error_code&, std::size_t bytes) {
            // With bytes the write of the last piece is under way and its completion goes on; without,
            // the file ended (or failed) before the body was complete.
            if (bytes == 0 && !self->closed && self->fileWritesInFlight == 0) {
                self->endFileTransfer(file, false);
            }
        });
}

void HTTPSessionFactory::endFileTransfer(const std::shared_ptr<tavl::async_stream_file>& file, bool complete) {
    // Disarms the transfer's deadline; a wait that already fired sees it off and stops.
    transferDeadlineOn = false;
    requestTimer.expires_at(boost::asio::steady_timer::time_point::max());
    file->closeDescriptor();
    if (closed) {
        return;
    }
    if (corked) {
        setCork(false);
    }
    // A body that ended short of its Content-Length leaves the client unable to find the next answer.
    if (!complete) {
        request.keepAlive = false;
    }
    finishResponse();
}

void HTTPSessionFactory::setCork(bool on) {
    auto* layer = socket.lowest_layer();
    if (layer == nullptr || !layer->is_open()) {
        return;
    }
    const int value = on ? 1 : 0;
    ::setsockopt(layer->native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof(value));
    corked = on;
}
