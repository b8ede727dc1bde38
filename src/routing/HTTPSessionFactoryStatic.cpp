// The transfer of a static file's answer: its head, then the body (sendfile on plain sockets, 32768-byte
// chunks over TLS), closed when no byte has left for 15 seconds.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>

#include "AsyncFile.h"
#include "logger.h"
#include "routing/HTTPSessionFactory.h"
#include "Timings.h"

namespace {

constexpr std::size_t TLS_FILE_CHUNK = 32768;
// Files above this size are sent under TCP_CORK; smaller ones follow a head sent with MSG_MORE.
constexpr uint64_t CORKED_FILE_SIZE = 256 * 1024;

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

void HTTPSessionFactory::sendFile(FileTransfer transfer) {
    auto file = std::make_shared<tavl::async_stream_file>();
    if (!socket.useTLS) {
        // sendfile reads the file itself: the descriptor stays out of the event loop. A file found
        // without a link is opened without following one, so that a link put in its place meanwhile
        // is not followed out of the root.
        file->unregisteredDescriptor =
            transfer.descriptor >= 0
                ? transfer.descriptor
                : ::open(transfer.path.c_str(), O_RDONLY | O_CLOEXEC | (transfer.linkFree ? O_NOFOLLOW : 0));
    } else {
        // A descriptor opened already is one for sendfile; over TLS the file is read through the loop.
        if (transfer.descriptor >= 0) {
            ::close(transfer.descriptor);
        }
        try {
            file->descriptor = openAsyncFile(transfer.path, 0, server->ioContext);
        } catch (const std::exception& e) {
            LOG(spdlog::level::err, "{}", escapeLogText(e.what()));
            file->descriptor.reset();
        }
    }
    if (file->unregisteredDescriptor < 0 && (!file->descriptor || !file->descriptor->is_open())) {
        LOG(spdlog::level::err, "Failed to open static file: {}", escapeLogText(transfer.shownPath));
        sendStringResponse(500, "Internal Server Error", std::string(), CONTENT_TYPE_NONE, 0, {});
        return;
    }

    writeResponseHeaders(transfer.status, transfer.reason, std::string(), transfer.contentTypeLine,
                         transfer.cacheSeconds, true, transfer.headerLines);
    const uint64_t count = transfer.count;
    const uint64_t offset = transfer.offset;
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
