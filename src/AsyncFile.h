#pragma once

// Asynchronous disk file I/O whose completions run on the caller's strand, and the zero-copy transfer
// of a file to a plain TCP connection.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/align/aligned_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

// The data of one asynchronous file write: a private, 16-byte aligned copy of the bytes. Copies share
// the one vector, so a pending write keeps the bytes alive until its completion has run.
struct AlignedWriteBuffer {
    std::shared_ptr<std::vector<char, boost::alignment::aligned_allocator<char, 16ul>>> storage;
    const char* data = nullptr;
    std::size_t size = 0;
};

// Copies the bytes into 16-byte aligned memory; throws std::bad_alloc when that memory cannot be had.
AlignedWriteBuffer makeAlignedWriteBuffer(const std::string& data);

// The completion of every read, write and send of a file.
using AsyncFileCallback = std::function<void(const boost::system::error_code&, std::size_t)>;

namespace tavl {
class async_stream_file;
}

// Opens a disk file on the caller's io_context: mode 1 write-only (created, truncated, 0660), any other
// mode read-only, both non-blocking. Logs and returns an empty pointer when the file cannot be opened;
// a descriptor the event loop refuses is closed and its boost::system::system_error rethrown.
std::shared_ptr<boost::asio::posix::stream_descriptor> openAsyncFile(const std::string& path, int mode,
                                                                     boost::asio::io_context& ioContext);

// Reads up to maxBytes at the file's position into buffer (resized to the bytes read). onData gets the
// bytes when there are any; onEnd follows at end of file or on an error. The caller asks for the next
// chunk after onData.
void asyncReadFileChunk(std::shared_ptr<tavl::async_stream_file> file,
                        boost::asio::io_context::strand& strand, std::string& buffer, std::size_t maxBytes,
                        AsyncFileCallback onData, AsyncFileCallback onEnd);

// Reads the whole file into file->content in 4096-byte chunks through chunk; onDone runs once, with
// end-of-file and the last chunk's length, or with the first other error.
void asyncReadFile(std::shared_ptr<tavl::async_stream_file> file, boost::asio::io_context::strand& strand,
                   std::string& chunk, AsyncFileCallback onDone);

// Appends data to the file. Writes to one file land one after another in the order of the calls;
// onWritten (may be empty) gets the bytes written, and the completion that leaves no write pending
// runs the file's onWritesDone.
void asyncWriteFile(boost::asio::io_context::strand& strand, std::shared_ptr<tavl::async_stream_file>& file,
                    AlignedWriteBuffer data, AsyncFileCallback onWritten);

// Removes the file if it is there; an empty path or a failure is ignored (temporary and stale files).
void removeFileQuietly(const std::string& path);

namespace tavl {

// One open disk file shared by its owners and by every pending operation on it; the descriptor closes
// when the last of them lets go. Used from one strand at a time; the write queue has its own lock
// because writes may be started on one strand and complete on another.
class async_stream_file {
public:
    // Sends count bytes of the file to a plain TCP socket with sendfile, from offset, or from the file's
    // position when offset is 0; a pass that sent the rest ends the transfer at once, and a pass that
    // found the socket full or filled it waits on the strand for it to be writable. handler runs on the
    // strand with success and the total sent, or EIO and the bytes sent before a pass that failed or
    // sent nothing; a wait cancelled by closing the socket ends it with operation_aborted. A transfer
    // that the first pass completes runs handler before asyncSendfile returns, so that the caller makes
    // it its last step. onProgress (may be empty) runs before every wait for room, with the bytes the
    // pass sent (0 when it found the socket full).
    // The socket is expected in non-blocking mode, as the I/O library leaves it after its first
    // asynchronous operation.
    static void asyncSendfile(std::shared_ptr<async_stream_file> file, boost::asio::ip::tcp::socket& socket,
                              boost::asio::io_context::strand& strand, std::size_t count, int64_t offset,
                              AsyncFileCallback handler, std::function<void(std::size_t)> onProgress = nullptr);

    async_stream_file() = default;
    async_stream_file(const async_stream_file&) = delete;
    async_stream_file& operator=(const async_stream_file&) = delete;
    ~async_stream_file();

    // The descriptor that descriptor holds, or else unregisteredDescriptor.
    int nativeHandle() const;
    // Closes both descriptors; the file is closed for every owner.
    void closeDescriptor();

    std::shared_ptr<boost::asio::posix::stream_descriptor> descriptor;
    // A descriptor kept out of the event loop, owned by this file: sendfile needs no readiness of a
    // disk file, and registering one only costs a refused system call.
    int unregisteredDescriptor = -1;
    uint64_t bytesTransferred = 0;
    std::string content;
    std::string buffer;
    std::atomic<int32_t> pendingWrites{0};
    std::function<void(boost::system::error_code, std::string)> onWritesDone;

private:
    friend void ::asyncWriteFile(boost::asio::io_context::strand& strand,
                                 std::shared_ptr<async_stream_file>& file, AlignedWriteBuffer data,
                                 AsyncFileCallback onWritten);

    struct QueuedWrite {
        boost::asio::io_context::strand* strand = nullptr;
        AlignedWriteBuffer data;
        AsyncFileCallback onWritten;
    };

    // Starts the write at the front of the queue; the file's writeInProgress is already set.
    static void startQueuedWrite(const std::shared_ptr<async_stream_file>& file);

    std::mutex writeMutex;
    // A list, since an empty one allocates nothing: most files (every one a static answer sends) are
    // never written.
    std::list<QueuedWrite> writeQueue;
    bool writeInProgress = false;
};

} // namespace tavl
