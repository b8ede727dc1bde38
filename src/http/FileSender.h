#pragma once

// The transfer of a file answer over a connection, once its head is built: sendfile on a plain socket
// (the head kept with MSG_MORE for a small file, the whole transfer under TCP_CORK for a large one),
// 32768-byte chunks read through the event loop over TLS, and the no-progress rule that closes a
// transfer when no byte has left for a while.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "client/tls_socket.h"

namespace tavl {
class async_stream_file;
}

// One per connection, owned by it and used on its strand, one transfer at a time. It writes on the
// connection's socket and keeps its deadline on the connection's timer; every pending step holds the
// connection, as start() gave it.
class FileSender {
  public:
    // What a transfer tells its connection.
    struct Reports {
        // Bytes that left: of the head (body false) or of the file.
        std::function<void(std::size_t bytes, bool body)> sent;
        // The transfer ended, complete false when the body ended short of its length.
        std::function<void(bool complete)> ended;
        // A write failed.
        std::function<void(const boost::system::error_code&)> failed;
        // The transfer cannot go on (no progress, nothing written): the connection closes.
        std::function<void()> close;
        std::function<bool()> closed;
    };

    FileSender(tls_socket_t& socket, boost::asio::io_context::strand& strand, boost::asio::steady_timer& timer,
               Reports reports);

    // Sends head, then count bytes of the file from offset (none when headOnly). head is the
    // connection's write buffer: it loses what leaves at once and must stay as it is until written.
    // owner is the connection, which every pending step of the transfer keeps alive.
    void start(const std::shared_ptr<void>& owner, std::shared_ptr<tavl::async_stream_file> file, std::string& head,
               uint64_t count, uint64_t offset, bool headOnly);

  private:
    void sendBody(const std::shared_ptr<tavl::async_stream_file>& file, uint64_t count, uint64_t offset);
    // Over TLS: one chunk read and written, then the next.
    void sendNextChunk(const std::shared_ptr<tavl::async_stream_file>& file, uint64_t count);
    void onChunkWritten(const std::shared_ptr<tavl::async_stream_file>& file, uint64_t count,
                        const boost::system::error_code& error, std::size_t written);
    void end(const std::shared_ptr<tavl::async_stream_file>& file, bool complete);
    void setCork(bool on);
    // The no-progress deadline: its timer, and the note of bytes that left.
    void waitDeadline(std::chrono::steady_clock::time_point due);
    void noteProgress();

    tls_socket_t& socket;
    boost::asio::io_context::strand& strand;
    boost::asio::steady_timer& timer;
    Reports reports;
    // The connection; each step holds it while it is pending.
    std::weak_ptr<void> owner;
    // Whether TCP_CORK is set by a transfer that has not ended yet.
    bool corked = false;
    // Whether the no-progress deadline runs, and when bytes last left.
    bool deadlineOn = false;
    std::chrono::steady_clock::time_point progressAt;
    // TLS chunk writes under way.
    int writesInFlight = 0;
};
