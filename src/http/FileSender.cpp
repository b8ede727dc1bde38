// The transfer of a file answer: the head, the body by sendfile or TLS chunks, the cork and the
// no-progress deadline.

#include "http/FileSender.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>

#include "AsyncFile.h"
#include "Timings.h"

namespace {

constexpr std::size_t TLS_FILE_CHUNK = 32768;
// Files above this size are sent under TCP_CORK; smaller ones follow a head sent with MSG_MORE.
constexpr uint64_t CORKED_FILE_SIZE = 256 * 1024;

} // namespace

FileSender::FileSender(tls_socket_t& socketIn, boost::asio::io_context::strand& strandIn,
                       boost::asio::steady_timer& timerIn, Reports reportsIn)
    : socket(socketIn), strand(strandIn), timer(timerIn), reports(std::move(reportsIn)) {}

void FileSender::start(const std::shared_ptr<void>& ownerIn, std::shared_ptr<tavl::async_stream_file> file,
                       std::string& head, uint64_t count, uint64_t offset, bool headOnly) {
    owner = ownerIn;
    // The deadline of a plain transfer is armed once it has to wait for room: a file that the socket
    // takes at once costs no timer. A deadline running from before is replaced at once.
    deadlineOn = false;
    if (timer.expiry() != boost::asio::steady_timer::time_point::max()) {
        noteProgress();
    }
    // On a plain connection the head goes out at once. With a file that one sendfile call usually takes,
    // MSG_MORE keeps the head for the first file bytes and the last sendfile piece pushes it all; a
    // larger file is corked for the whole transfer, so that every pass leaves in full segments. When
    // the socket takes only part of the head, the rest is written as below.
    if (!socket.useTLS && !headOnly && count > 0) {
        const bool large = count > CORKED_FILE_SIZE;
        if (large) {
            setCork(true);
        }
        const ssize_t sent = ::send(socket.lowest_layer()->native_handle(), head.data(), head.size(),
                                    (large ? 0 : MSG_MORE) | MSG_DONTWAIT | MSG_NOSIGNAL);
        const std::size_t headSent = sent > 0 ? static_cast<std::size_t>(sent) : 0;
        reports.sent(headSent, false);
        if (headSent == head.size()) {
            sendBody(file, count, offset);
            return;
        }
        head.erase(0, headSent);
    }
    noteProgress();
    // The head and the first file bytes leave in full segments.
    if (!corked) {
        setCork(true);
    }
    boost::asio::async_write(
        socket, boost::asio::buffer(head),
        boost::asio::bind_executor(strand, [this, keep = ownerIn, file, count, offset, headOnly](
                                               const boost::system::error_code& error, std::size_t n) {
            reports.sent(n, false);
            if (error) {
                reports.failed(error);
                return;
            }
            if (reports.closed()) {
                return;
            }
            if (headOnly) {
                end(file, true);
                return;
            }
            sendBody(file, count, offset);
        }));
}

void FileSender::sendBody(const std::shared_ptr<tavl::async_stream_file>& file, uint64_t count, uint64_t offset) {
    if (count == 0) {
        end(file, true);
        return;
    }
    if (socket.useTLS) {
        if (offset > 0 && ::lseek(file->descriptor->native_handle(), static_cast<off_t>(offset), SEEK_SET) < 0) {
            end(file, false);
            return;
        }
        sendNextChunk(file, count);
        return;
    }
    // A file that one sendfile call usually takes has its first pass made here: when the socket takes all
    // of it, the transfer ends without the steps that a wait for room needs. A larger one goes straight
    // to those steps, whose first pass is the same call.
    std::size_t first = 0;
    if (count <= CORKED_FILE_SIZE) {
        off_t position = static_cast<off_t>(offset);
        const ssize_t result = ::sendfile(socket.lowest_layer()->native_handle(), file->nativeHandle(),
                                          &position, static_cast<std::size_t>(count));
        first = result > 0 ? static_cast<std::size_t>(result) : 0;
        if (first > 0) {
            reports.sent(first, true);
        }
        if (first >= count) {
            end(file, true);
            return;
        }
        // The rest waits for room, under the deadline that the passes keep. A failed call is made again
        // by the first pass below, which reports its error.
        if (first > 0 && !reports.closed()) {
            noteProgress();
        }
        count -= first;
        offset += first;
    }
    tavl::async_stream_file::asyncSendfile(
        file, *socket.lowest_layer(), strand, static_cast<std::size_t>(count), static_cast<int64_t>(offset),
        [this, keep = owner.lock(), file, count](const boost::system::error_code& error, std::size_t sent) {
            reports.sent(sent, true);
            end(file, !error && sent == count);
        },
        [this, keep = owner.lock()](std::size_t sent) {
            // Armed when the transfer first waits and again after every pass that sent bytes; a pass
            // that found the socket full leaves the running deadline as it is.
            if (!reports.closed() && (sent > 0 || !deadlineOn)) {
                noteProgress();
            }
        });
}

void FileSender::sendNextChunk(const std::shared_ptr<tavl::async_stream_file>& file, uint64_t count) {
    noteProgress();
    const auto want = static_cast<std::size_t>(std::min<uint64_t>(TLS_FILE_CHUNK, count));
    asyncReadFileChunk(
        file, strand, file->buffer, want,
        [this, keep = owner.lock(), file, count](const boost::system::error_code&, std::size_t) {
            if (reports.closed()) {
                return;
            }
            ++writesInFlight;
            boost::asio::async_write(socket, boost::asio::buffer(file->buffer),
                                     boost::asio::bind_executor(strand, [this, keep, file, count](
                                                                            const boost::system::error_code& error,
                                                                            std::size_t written) {
                                         onChunkWritten(file, count, error, written);
                                     }));
        },
        [this, keep = owner.lock(), file](const boost::system::error_code&, std::size_t bytes) {
            // With bytes the write of the last piece is under way and its completion goes on; without,
            // the file ended (or failed) before the body was complete.
            if (bytes == 0 && !reports.closed() && writesInFlight == 0) {
                end(file, false);
            }
        });
}

void FileSender::onChunkWritten(const std::shared_ptr<tavl::async_stream_file>& file, uint64_t count,
                                const boost::system::error_code& error, std::size_t written) {
    --writesInFlight;
    reports.sent(written, true);
    if (error) {
        file->descriptor.reset();
        reports.failed(error);
        return;
    }
    if (reports.closed()) {
        return;
    }
    if (written == 0) {
        file->descriptor.reset();
        reports.close();
        return;
    }
    const uint64_t remaining = count - std::min<uint64_t>(count, written);
    if (remaining > 0) {
        sendNextChunk(file, remaining);
    } else {
        end(file, true);
    }
}

void FileSender::end(const std::shared_ptr<tavl::async_stream_file>& file, bool complete) {
    // Disarms the deadline; a wait that already fired sees it off and stops.
    deadlineOn = false;
    timer.expires_at(boost::asio::steady_timer::time_point::max());
    file->closeDescriptor();
    if (reports.closed()) {
        return;
    }
    if (corked) {
        setCork(false);
    }
    reports.ended(complete);
}

void FileSender::setCork(bool on) {
    auto* layer = socket.lowest_layer();
    if (layer == nullptr || !layer->is_open()) {
        return;
    }
    const int value = on ? 1 : 0;
    ::setsockopt(layer->native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof(value));
    corked = on;
}

// The connection closes when no byte has left for the step. The deadline runs from the last progress
// noted; its timer is set once and set again only when it fires before the deadline, so that the many
// passes of a large file cost no timer change each.
void FileSender::waitDeadline(std::chrono::steady_clock::time_point due) {
    timer.expires_at(due);
    timer.async_wait(
        boost::asio::bind_executor(strand, [this, keep = owner.lock()](const boost::system::error_code& error) {
            if (error || reports.closed() || !deadlineOn) {
                return;
            }
            const auto next = progressAt + tavl::timings().fileTransferStep;
            if (std::chrono::steady_clock::now() < next) {
                waitDeadline(next);
                return;
            }
            reports.close();
        }));
}

// Notes that bytes left (or that the transfer starts to wait), and sets the deadline's timer when it is
// not running yet.
void FileSender::noteProgress() {
    progressAt = std::chrono::steady_clock::now();
    if (!deadlineOn) {
        deadlineOn = true;
        waitDeadline(progressAt + tavl::timings().fileTransferStep);
    }
}
