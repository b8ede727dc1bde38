// One fetch of the origin cache: head checks, the body written to a temporary file of the fetch's own,
// the length check, the playlist rewrite, the file put in place by rename, and the answers to the
// requester and to every waiting request.

#include "relay/OriginDownload.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>

#include "AsyncFile.h"
#include "HttpHelpers.h"
#include "ServerConfig.h"
#include "client/HTTPClient.h"
#include "SignedDecimal.h"
#include "logger.h"

namespace {

// An unsigned decimal with an optional "+", digits only, within 64 bits.
bool parseLength(const std::string& text, uint64_t& out) {
    const auto parsed = parseSignedDecimal(text, UINT64_MAX);
    if (!parsed || parsed->negative) {
        return false;
    }
    out = parsed->magnitude;
    return true;
}

// The playlist types origins send, compared without regard to case, all stored as the one type of
// ".m3u8" files.
std::string canonicalMimeType(const std::string& mimeType) {
    static const char* const playlistTypes[] = {"application/vnd.apple.mpegurl", "application/x-mpegurl",
                                                "audio/mpegurl", "audio/x-mpegurl"};
    for (const char* type : playlistTypes) {
        if (boost::algorithm::iequals(mimeType, type)) {
            return "application/vnd.apple.mpegurl";
        }
    }
    return mimeType;
}

void closeQuietly(const std::shared_ptr<tavl::async_stream_file>& file) {
    if (file && file->descriptor) {
        boost::system::error_code ignored;
        file->descriptor->close(ignored);
    }
}

} // namespace

bool OriginFetch::onHead(Headers& headers) {
    if (done) {
        return false;
    }
    if (proxy->findRecord(key) != record) {
        LOG(spdlog::level::err, "CacheRecord missing, aborting download.");
        fail(CacheFailure::BadGateway);
        return false;
    }
    const auto type = headers.find("content-type");
    if (type == headers.end()) {
        LOG(spdlog::level::err, "Upstream response missing Content-Type header. Unable to cache.");
        fail(CacheFailure::BadGateway);
        return false;
    }
    const std::string mimeType =
        canonicalMimeType(boost::algorithm::trim_copy(mimeTypeFromContentType(type->second)));
    // A type without a file extension of its own could not be served back with the origin's type, and
    // one the requester cannot use (a page where a segment was asked for) is not stored at all.
    if (extensionForMimeType(mimeType) == ".unknown" || (acceptType && !acceptType(mimeType))) {
        LOG(spdlog::level::err, "Upstream response had unexpected Content-Type {} for {}. Unable to cache.",
            escapeLogText(type->second), escapeLogText(url));
        fail(CacheFailure::BadGateway);
        return false;
    }
    const auto length = headers.find("content-length");
    if (length == headers.end()) {
        LOG(spdlog::level::err, "Upstream response missing Content-Length header. Unable to cache.");
        fail(CacheFailure::BadGateway);
        return false;
    }
    if (!parseLength(length->second, expected)) {
        LOG(spdlog::level::err, "Upstream response had invalid Content-Length header. Unable to cache.");
        fail(CacheFailure::BadGateway);
        return false;
    }
    // A playlist is read back whole and rewritten in memory, so it has a lower limit than other objects.
    const uint64_t limit =
        transform ? std::min(CachingProxy::maxPlaylistBytes, proxy->objectLimit()) : proxy->objectLimit();
    if (expected > limit) {
        LOG(spdlog::level::err,
            "Upstream response of {} bytes for {} is larger than the {} bytes one object may take. "
            "Unable to cache.",
            expected, escapeLogText(url), limit);
        fail(CacheFailure::BadGateway);
        return false;
    }
    if (!proxy->reserveSpace(record, expected)) {
        LOG(spdlog::level::err, "Origin cache has no room for the {} bytes of {}. Unable to cache.", expected,
            escapeLogText(url));
        fail(CacheFailure::BadGateway);
        return false;
    }
    record->setContentType(mimeType);
    CachingProxy::applyCacheControl(headers, *record);

    file = std::make_shared<tavl::async_stream_file>();
    try {
        file->descriptor = openAsyncFile(tempPath, 1, *ioContext);
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "{}", e.what());
        file->descriptor.reset();
    }
    if (!file->descriptor) {
        LOG(spdlog::level::err, "Failed to open {}, aborting caching proxy request.", tempPath);
        file.reset();
        fail(CacheFailure::BadGateway);
        return false;
    }
    if (onHeaders) {
        onHeaders(headers);
    }
    return !done;
}

void OriginFetch::onBody(const char* data, std::size_t length) {
    if (done || !file || length == 0) {
        return;
    }
    submitted += length;
    if (submitted > expected) {
        LOG(spdlog::level::err, "HTTP download was truncated and could not be cached. (Recv: {}, Expected: {})",
            submitted, expected);
        fail(CacheFailure::BadGateway);
        return;
    }
    auto self = shared_from_this();
    // The chunk lives only until its write lands: a streamed requester reads the body back from the file.
    asyncWriteFile(*strand, file, makeAlignedWriteBuffer(std::string(data, length)),
                   [self](const boost::system::error_code& error, std::size_t bytes) {
                       if (error) {
                           self->writeFailed = true;
                           return;
                       }
                       self->written += bytes;
                       if (self->onData && !self->done) {
                           self->onData(self->tempPath, self->written, self->expected);
                       }
                   });
}

void OriginFetch::onEnd(const boost::system::error_code& error, int status) {
    ended = true;
    stopTransfer = nullptr;
    if (done) {
        return;
    }
    if (error == boost::asio::error::timed_out) {
        endStatus = CacheFailure::Timeout;
    } else if (status == 404) {
        endStatus = CacheFailure::NotFound;
    }
    if (!file) {
        fail(endStatus);
        return;
    }
    // The lengths are compared only once every write has landed.
    if (file->pendingWrites.load() > 0) {
        auto self = shared_from_this();
        file->onWritesDone = [self](boost::system::error_code, std::string) { self->finish(); };
        return;
    }
    finish();
}

void OriginFetch::finish() {
    if (done) {
        return;
    }
    closeQuietly(file);
    if (writeFailed) {
        LOG(spdlog::level::err, "Writing {} failed, aborting caching proxy request.", tempPath);
        fail(CacheFailure::BadGateway);
        return;
    }
    if (written != expected || submitted != expected) {
        LOG(spdlog::level::err, "HTTP download was truncated and could not be cached. (Recv: {}, Expected: {})",
            written, expected);
        fail(endStatus == CacheFailure::Timeout ? CacheFailure::Timeout : CacheFailure::BadGateway);
        return;
    }
    if (proxy->findRecord(key) != record) {
        // Pruned while it downloaded.
        fail(CacheFailure::BadGateway);
        return;
    }
    const std::string directory = getConfig()->proxyCachePath;
    const std::string finalPath = fmt::format("{}/{}{}", directory, key, extensionForMimeType(record->getContentType()));
    if (!transform) {
        std::error_code error;
        std::filesystem::rename(tempPath, finalPath, error);
        if (error) {
            LOG(spdlog::level::err, "Failed to rename {} to {}: {}", tempPath, finalPath, error.message());
            fail(CacheFailure::BadGateway);
            return;
        }
        succeed(finalPath);
        return;
    }

    // A playlist: read back whole, rewritten, written beside it and renamed over the final name, so that
    // a reader of the previous copy never sees a half-written one.
    auto input = std::make_shared<tavl::async_stream_file>();
    try {
        input->descriptor = openAsyncFile(tempPath, 0, *ioContext);
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "{}", e.what());
        input->descriptor.reset();
    }
    if (!input->descriptor) {
        LOG(spdlog::level::err, "Cache failed to open and transform {}", tempPath);
        fail(CacheFailure::BadGateway);
        return;
    }
    auto self = shared_from_this();
    auto chunk = std::make_shared<std::string>();
    asyncReadFile(input, *strand, *chunk, [self, input, chunk, finalPath](const boost::system::error_code& error,
                                                                          std::size_t) {
        closeQuietly(input);
        if (self->done) {
            return;
        }
        if (error && error != boost::asio::error::eof) {
            self->fail(CacheFailure::BadGateway);
            return;
        }
        std::string text = std::move(input->content);
        try {
            self->transform(text);
        } catch (const std::exception& e) {
            LOG(spdlog::level::err, "Playlist rewrite failed: {}", e.what());
            self->fail(CacheFailure::BadGateway);
            return;
        }
        const std::string outPath = self->tempPath + ".out";
        auto output = std::make_shared<tavl::async_stream_file>();
        try {
            output->descriptor = openAsyncFile(outPath, 1, *self->ioContext);
        } catch (const std::exception& e) {
            LOG(spdlog::level::err, "{}", e.what());
            output->descriptor.reset();
        }
        if (!output->descriptor) {
            self->fail(CacheFailure::BadGateway);
            return;
        }
        const std::size_t size = text.size();
        asyncWriteFile(*self->strand, output, makeAlignedWriteBuffer(text),
                       [self, output, outPath, finalPath, size](const boost::system::error_code& writeError,
                                                                std::size_t bytes) {
                           closeQuietly(output);
                           std::error_code renameError;
                           if (!writeError && bytes == size) {
                               std::filesystem::rename(outPath, finalPath, renameError);
                           }
                           if (writeError || bytes != size || renameError) {
                               removeFileQuietly(outPath);
                               LOG(spdlog::level::err, "Cache failed to open and transform {}", self->tempPath);
                               self->fail(CacheFailure::BadGateway);
                               return;
                           }
                           self->record->setSize(size);
                           removeFileQuietly(self->tempPath);
                           self->succeed(finalPath);
                       });
    });
}

void OriginFetch::succeed(const std::string& finalPath) {
    if (done) {
        return;
    }
    done = true;
    record->completeWith(finalPath, transform ? record->getSize() : written);
    // A refresh whose type changed the extension leaves the old copy behind: it is no longer any
    // record's file, so it goes now.
    if (!previousFile.empty() && previousFile != finalPath) {
        removeFileQuietly(previousFile);
    }
    const std::string relative = CachingProxy::relativeCachePath(finalPath);
    auto downloaded = std::move(onDownloaded);
    onDownloaded = nullptr;
    onError = nullptr;
    if (downloaded) {
        if (onData && !transform) {
            downloaded(std::string(), 0);
        } else {
            downloaded(relative, record->secondsUntilExpiry());
        }
    }
    record->servePendingRequests(relative);
    onData = nullptr;
    onHeaders = nullptr;
}

void OriginFetch::fail(int status) {
    if (done) {
        return;
    }
    done = true;
    if (!ended && stopTransfer) {
        auto stop = std::move(stopTransfer);
        stopTransfer = nullptr;
        stop();
    }
    // The temporary file goes once its last write has landed.
    if (file && file->descriptor) {
        if (file->pendingWrites.load() > 0) {
            auto path = tempPath;
            auto held = file;
            file->onWritesDone = [held, path](boost::system::error_code, std::string) {
                closeQuietly(held);
                removeFileQuietly(path);
            };
        } else {
            closeQuietly(file);
            removeTempFile();
        }
    } else if (file) {
        removeTempFile();
    }
    record->failPendingRequests(status);
    if (proxy->removeRecordIf(key, record)) {
        // A failed refresh: the expired copy is nobody's file any more.
        removeFileQuietly(previousFile);
    }
    auto error = std::move(onError);
    onError = nullptr;
    onDownloaded = nullptr;
    onData = nullptr;
    onHeaders = nullptr;
    if (error) {
        error(status);
    }
}

void OriginFetch::removeTempFile() {
    removeFileQuietly(tempPath);
}

void runOriginTransfer(const std::shared_ptr<OriginFetch>& fetch) {
    auto client = std::make_shared<HTTPClient>(*fetch->ioContext, *fetch->strand, fetch->sslContext, nullptr);
    // The cache fetches from its relay's upstream only, so a redirect may not lead it anywhere else.
    client->redirectsStayOnOrigin = true;
    std::weak_ptr<HTTPClient> weak = client;
    // The client holds these handlers and they hold the client: every way the fetch ends clears them.
    fetch->stopTransfer = [weak] {
        if (auto c = weak.lock()) {
            c->clearCallbacks();
            c->stop(nullptr);
        }
    };
    auto onConnected = [fetch, client] {
        if (!fetch->onHead(client->responseHeaders)) {
            client->clearCallbacks();
            client->stop(nullptr);
        }
    };
    auto onData = [fetch](const char* data, int length) {
        if (length > 0) {
            fetch->onBody(data, static_cast<std::size_t>(length));
        }
    };
    auto onDisconnected = [fetch, client](const boost::system::error_code& error, const std::string&) {
        const auto keep = client;
        keep->clearCallbacks();
        fetch->onEnd(error, keep->statusCode);
    };
    client->openURL(fetch->url, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0),
                    fetch->requestHeaders, onConnected,
                    [](const std::string&, std::shared_ptr<SourceMetadataMap>, int) {}, onDisconnected, onData);
}
