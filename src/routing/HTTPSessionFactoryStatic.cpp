// Static files of the web root: path resolution inside the root, ETag and If-None-Match, single byte
// ranges, and the body transfer (sendfile on plain sockets, 32768-byte chunks over TLS), closed when no
// byte has left for 15 seconds.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <system_error>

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

namespace {

constexpr std::size_t TLS_FILE_CHUNK = 32768;
constexpr auto TRANSFER_STEP_DEADLINE = std::chrono::seconds(15);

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

// The connection closes when no byte of a transfer has left for 15 seconds.
void HTTPSessionFactory::armTransferDeadline() {
    auto self = shared_from_this();
    requestTimer.expires_after(TRANSFER_STEP_DEADLINE);
    requestTimer.async_wait(boost::asio::bind_executor(
        *strand, [self](const boost::system::error_code& error) { self->onRequestTimeout(error); }));
}

void HTTPSessionFactory::handleStaticFile(std::string requestPath, boost::filesystem::path root,
                                          std::vector<std::string> extraHeaders, int cacheSeconds) {
    const bool fromWebRoot = root.empty();
    if (fromWebRoot) {
        root = getConfig()->webroot;
    }

    std::filesystem::path resolved;
    std::string filePath;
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
        if (!error) {
            resolved = std::filesystem::canonical(filePath, error);
        }
        if (error || !liesInside(resolved, canonicalRoot)) {
            sendNotFound();
            return;
        }
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "{}", escapeLogText(e.what()));
        sendNotFound();
        return;
    }

    struct stat status {};
    if (::stat(resolved.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        sendNotFound();
        return;
    }

    const std::string etag = md5Hex(std::to_string(static_cast<int64_t>(status.st_mtim.tv_sec)) + filePath);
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
    try {
        file->descriptor = openAsyncFile(resolved.string(), 0, server->ioContext);
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "{}", escapeLogText(e.what()));
        file->descriptor.reset();
    }
    if (!file->descriptor || !file->descriptor->is_open()) {
        LOG(spdlog::level::err, "Failed to open static file: {}", escapeLogText(filePath));
        sendStringResponse(500, "Internal Server Error", std::string(), CONTENT_TYPE_NONE, 0, {});
        return;
    }

    writeResponseHeaders(status200, reason, std::string(), "Content-Type: " + mimeTypeForExtension(extension) + "\r\n",
                         cache, true, lines);
    auto self = shared_from_this();
    self->armTransferDeadline();
    // On a plain connection the head goes out at once with MSG_MORE, so it leaves in one segment with the
    // first file bytes; the last sendfile piece pushes it all. When the socket takes only part of the head,
    // the rest is written as below.
    std::size_t headSent = 0;
    if (!socket.useTLS && !request.headRequest && count > 0) {
        const ssize_t sent = ::send(socket.lowest_layer()->native_handle(), writeBuffer.data(), writeBuffer.size(),
                                    MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            headSent = static_cast<std::size_t>(sent);
            bytesWritten += headSent;
        }
        if (headSent == writeBuffer.size()) {
            asyncWriteFileToSocket(file, count, offset);
            return;
        }
        writeBuffer.erase(0, headSent);
    }
    // The head and the first file bytes leave in full segments.
    setCork(true);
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
        [self](std::size_t) {
            if (!self->closed) {
                self->armTransferDeadline();
            }
        });
}

void HTTPSessionFactory::sendNextFileChunk(const std::shared_ptr<tavl::async_stream_file>& file, uint64_t count) {
    auto self = shared_from_this();
    self->armTransferDeadline();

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
    // Disarms the transfer's deadline; a wait that already fired sees the maximum and stops.
    requestTimer.expires_at(boost::asio::steady_timer::time_point::max());
    if (file->descriptor) {
        boost::system::error_code ignored;
        file->descriptor->close(ignored);
    }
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
