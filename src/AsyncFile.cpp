// Asynchronous file reads and writes whose completions run on the caller's strand, and sendfile to a
// plain TCP connection.

#include "AsyncFile.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "logger.h"

namespace {

constexpr std::size_t wholeFileChunkSize = 4096;

using tcp = boost::asio::ip::tcp;

boost::system::error_code ioError() {
    return {EIO, boost::system::generic_category()};
}

void postCompletion(boost::asio::io_context::strand& strand, AsyncFileCallback handler,
                    boost::system::error_code ec, std::size_t bytes) {
    boost::asio::post(strand, [handler = std::move(handler), ec, bytes] { handler(ec, bytes); });
}

using SendfileProgress = std::function<void(std::size_t)>;

// One sendfile call of a transfer. sentBefore is the running total of the earlier passes; a transfer
// that began at the file's position stays on it, so every pass goes on where the previous one ended.
void sendfilePass(std::shared_ptr<tavl::async_stream_file> file, tcp::socket& socket,
                  boost::asio::io_context::strand& strand, std::size_t count, int64_t offset,
                  bool fromPosition, std::size_t sentBefore, AsyncFileCallback handler, SendfileProgress onProgress) {
    errno = 0;
    off_t position = static_cast<off_t>(offset);
    const ssize_t result =
        ::sendfile(socket.native_handle(), file->nativeHandle(), fromPosition ? nullptr : &position, count);
    if (result < 0) {
        const int error = errno;
        if (error != EAGAIN && error != EINTR) {
            LOG(spdlog::level::err, "sendfile result (errno): {}", error);
            postCompletion(strand, std::move(handler), ioError(), sentBefore);
            return;
        }
        // The socket buffer is full (or the call was interrupted): nothing was sent, try again once
        // there is room.
    } else if (result == 0) {
        postCompletion(strand, std::move(handler), ioError(), sentBefore);
        return;
    } else {
        const auto sent = static_cast<std::size_t>(result);
        sentBefore += sent;
        if (sent >= count) {
            // All of it is in the socket: done, without a trip through the event loop. The first pass
            // runs inside asyncSendfile, which the caller calls last on its strand.
            handler({}, sentBefore);
            return;
        }
        // A non-blocking socket that took only part has filled its buffer: the rest follows once there
        // is room, in one large pass rather than many small ones.
        count -= sent;
        offset += static_cast<int64_t>(sent);
        if (onProgress) {
            onProgress(sent);
        }
    }
    if (result < 0 && onProgress) {
        onProgress(0);
    }
    socket.async_wait(tcp::socket::wait_write,
                      boost::asio::bind_executor(strand, [file = std::move(file), &socket, &strand, count, offset,
                                                          fromPosition, sentBefore, handler = std::move(handler),
                                                          onProgress = std::move(onProgress)](
                                                             const boost::system::error_code& ec) mutable {
                          // The socket was closed under the wait (the transfer's deadline, say). Any other
                          // failed wait is not checked here: a broken connection fails the next sendfile.
                          if (ec == boost::asio::error::operation_aborted) {
                              handler(ec, sentBefore);
                              return;
                          }
                          sendfilePass(std::move(file), socket, strand, count, offset, fromPosition, sentBefore,
                                       std::move(handler), std::move(onProgress));
                      }));
}

} // namespace

namespace tavl {

async_stream_file::~async_stream_file() { closeDescriptor(); }

int async_stream_file::nativeHandle() const {
    return descriptor ? descriptor->native_handle() : unregisteredDescriptor;
}

void async_stream_file::closeDescriptor() {
    if (descriptor) {
        boost::system::error_code ignored;
        descriptor->close(ignored);
    }
    if (unregisteredDescriptor >= 0) {
        ::close(unregisteredDescriptor);
        unregisteredDescriptor = -1;
    }
}

} // namespace tavl

AlignedWriteBuffer makeAlignedWriteBuffer(const std::string& data) {
    AlignedWriteBuffer buffer;
    buffer.storage = std::make_shared<std::vector<char, boost::alignment::aligned_allocator<char, 16ul>>>(
        data.begin(), data.end());
    buffer.data = buffer.storage->empty() ? nullptr : buffer.storage->data();
    buffer.size = buffer.storage->size();
    return buffer;
}

std::shared_ptr<boost::asio::posix::stream_descriptor> openAsyncFile(const std::string& path, int mode,
                                                                     boost::asio::io_context& ioContext) {
    int fd = mode == 1 ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0660)
                       : ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        int error = errno;
        LOG(spdlog::level::err, "Failed to open {}. {}", escapeLogText(path),
            std::generic_category().message(error));
        return {};
    }

    auto descriptor = std::make_shared<boost::asio::posix::stream_descriptor>(ioContext);
    boost::system::error_code ec;
    descriptor->assign(fd, ec);
    if (ec) {
        // The descriptor was not taken over, so it is still ours to close.
        ::close(fd);
        throw boost::system::system_error(ec, "assign");
    }
    return descriptor;
}

void asyncReadFileChunk(std::shared_ptr<tavl::async_stream_file> file,
                        boost::asio::io_context::strand& strand, std::string& buffer, std::size_t maxBytes,
                        AsyncFileCallback onData, AsyncFileCallback onEnd) {
    if (buffer.size() != maxBytes) {
        buffer.resize(maxBytes);
    }
    auto& descriptor = *file->descriptor;
    boost::asio::async_read(
        descriptor, boost::asio::buffer(buffer),
        boost::asio::bind_executor(
            strand, [file = std::move(file), &buffer, onData = std::move(onData),
                     onEnd = std::move(onEnd)](const boost::system::error_code& ec, std::size_t bytes) {
                file->bytesTransferred += bytes;
                buffer.resize(bytes);
                if (bytes > 0) {
                    onData(ec, bytes);
                }
                if (ec) {
                    onEnd(ec, bytes);
                }
            }));
}

void asyncReadFile(std::shared_ptr<tavl::async_stream_file> file, boost::asio::io_context::strand& strand,
                   std::string& chunk, AsyncFileCallback onDone) {
    chunk.resize(wholeFileChunkSize);
    auto& descriptor = *file->descriptor;
    boost::asio::async_read(descriptor, boost::asio::buffer(chunk),
                            boost::asio::bind_executor(
                                strand, [file = std::move(file), &strand, &chunk, onDone = std::move(onDone)](
                                            const boost::system::error_code& ec, std::size_t bytes) mutable {
                                    file->bytesTransferred += bytes;
                                    chunk.resize(bytes);
                                    file->content.append(chunk);
                                    if (!ec) {
                                        asyncReadFile(std::move(file), strand, chunk, std::move(onDone));
                                        return;
                                    }
                                    if (ec != boost::asio::error::eof) {
                                        LOG(spdlog::level::err,
                                            "Overlapped read of async file failed. {}. Code {}", ec.message(),
                                            ec.value());
                                    }
                                    onDone(ec, bytes);
                                }));
}

void asyncWriteFile(boost::asio::io_context::strand& strand, std::shared_ptr<tavl::async_stream_file>& file,
                    AlignedWriteBuffer data, AsyncFileCallback onWritten) {
    ++file->pendingWrites;
    std::size_t length = data.size;
    bool start = false;
    {
        std::lock_guard lock(file->writeMutex);
        file->writeQueue.push_back({&strand, std::move(data), std::move(onWritten)});
        start = !file->writeInProgress;
        file->writeInProgress = true;
    }
    if (start) {
        tavl::async_stream_file::startQueuedWrite(file);
    }
    file->bytesTransferred += length;
}

namespace tavl {

void async_stream_file::startQueuedWrite(const std::shared_ptr<async_stream_file>& file) {
    QueuedWrite write;
    {
        std::lock_guard lock(file->writeMutex);
        write = std::move(file->writeQueue.front());
        file->writeQueue.pop_front();
    }
    // A write of a disk file is performed at once in pieces of at most 65536 bytes, each piece after
    // the completion of the one before; a second write started meanwhile would interleave with it,
    // so the next queued write starts only from this one's completion.
    auto& strand = *write.strand;
    auto buffer = boost::asio::buffer(write.data.data, write.data.size);
    boost::asio::async_write(
        *file->descriptor, buffer,
        boost::asio::bind_executor(
            strand, [file, data = std::move(write.data), onWritten = std::move(write.onWritten)](
                        const boost::system::error_code& ec, std::size_t total) {
                if (ec) {
                    LOG(spdlog::level::err, "Overlapped write to disk failed. {}", ec.message());
                    LOG(spdlog::level::err, "Error writing file: {}", ec.message());
                }
                bool more = false;
                {
                    std::lock_guard lock(file->writeMutex);
                    more = !file->writeQueue.empty();
                    file->writeInProgress = more;
                }
                if (more) {
                    startQueuedWrite(file);
                }

                --file->pendingWrites;
                if (onWritten) {
                    onWritten(ec, total);
                }
                if (file->pendingWrites.load() == 0 && file->onWritesDone) {
                    auto onWritesDone = std::move(file->onWritesDone);
                    file->onWritesDone = nullptr;
                    onWritesDone(ec, std::string());
                }
            }));
}

void async_stream_file::asyncSendfile(std::shared_ptr<async_stream_file> file,
                                      boost::asio::ip::tcp::socket& socket,
                                      boost::asio::io_context::strand& strand, std::size_t count,
                                      int64_t offset, AsyncFileCallback handler,
                                      std::function<void(std::size_t)> onProgress) {
    sendfilePass(std::move(file), socket, strand, count, offset, offset == 0, 0, std::move(handler),
                 std::move(onProgress));
}

} // namespace tavl

void removeFileQuietly(const std::string& path) {
    if (!path.empty()) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}
