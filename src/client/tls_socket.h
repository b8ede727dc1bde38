#pragma once

// One socket type for plain and TLS connections, so that sessions and clients are written once for
// both.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

// The stream of every TCP connection, incoming or outgoing: a TLS stream over a TCP socket, or a plain
// TCP socket, chosen once at construction. Reads and writes go to whichever layer is in use; handlers
// pass through unchanged, so their executor and allocator decide where they run and what they allocate.
class tls_socket_t {
public:
    using tcp = boost::asio::ip::tcp;
    using ssl_stream = boost::asio::ssl::stream<tcp::socket>;
    using executor_type = tcp::socket::executor_type;

    tls_socket_t(boost::asio::io_context& ioContext, std::shared_ptr<boost::asio::ssl::context> context);
    tls_socket_t(boost::asio::io_context& ioContext, std::shared_ptr<boost::asio::ssl::context> context,
                 bool tls);
    tls_socket_t(tcp::socket&& existing, const std::shared_ptr<boost::asio::ssl::context>& context);
    tls_socket_t(tcp::socket&& existing, const std::shared_ptr<boost::asio::ssl::context>& context, bool tls);

    tls_socket_t(tls_socket_t&&) noexcept = default;
    tls_socket_t& operator=(tls_socket_t&&) noexcept = default;
    tls_socket_t(const tls_socket_t&) = delete;
    tls_socket_t& operator=(const tls_socket_t&) = delete;
    ~tls_socket_t() = default;

    template <typename MutableBuffers, typename Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        if (useTLS) {
            if (direct_output()) {
                return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
                    direct_read{this, first_mutable(buffers)}, handler, *lowest_layer());
            }
            return sslStream->async_read_some(buffers, std::forward<Handler>(handler));
        }
        return socket->async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <typename ConstBuffers, typename Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        if (useTLS) {
            if (direct_output()) {
                // Records kept from a direct write go first, and these bytes' records follow them out.
                return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
                    flushed_write{this, first_const(buffers)}, handler, *lowest_layer());
            }
            return sslStream->async_write_some(buffers, std::forward<Handler>(handler));
        }
        return socket->async_write_some(buffers, std::forward<Handler>(handler));
    }

    // The executor of the layer in use; composed operations of the I/O library need it.
    executor_type get_executor() { return lowest_layer()->get_executor(); }

    // The TCP socket of the layer in use, or null once moved from.
    tcp::socket* lowest_layer();
    const tcp::socket* lowest_layer() const;
    bool is_open() const;
    // Closes the TCP socket without a TLS close_notify; pending operations end with operation_aborted.
    void close(boost::system::error_code& error);
    // TLS: the close_notify exchange, reported through the callback (with direct output, once the socket
    // took the close_notify; the peer's answer is not awaited). Plain: shuts the socket down at once and
    // calls the callback before returning. Neither closes the socket.
    void shutdown(boost::asio::socket_base::shutdown_type direction,
                  const std::function<void(const boost::system::error_code&)>& callback);

    // Direct output (TLS only, after the handshake, with no read or write under way): from here on the TLS
    // engine works on the TCP socket itself, without the stream and its buffers (about 68 KB a connection).
    // Every record it makes goes straight to the socket through a non-blocking send, and the bytes the
    // socket does not take are kept and go out, in order, before any record made later; reads take the
    // records from the socket as it has them. Asynchronous reads and writes and the close exchange keep
    // working; their records take the same path. False (and nothing changed) when it cannot be used.
    bool enable_direct_output();
    bool direct_output() const { return direct != nullptr; }
    // Direct output: sends what is kept, then encrypts the bytes into records and sends each at once,
    // stopping after a record the socket did not take whole. Returns the bytes encrypted; their records are
    // sent or kept. Fails with would_block when the kept bytes do not go out, with the socket's error once a
    // send failed, and with operation_not_supported when the engine cannot write without reading first.
    // An empty buffer only sends what is kept.
    std::size_t write_now(const boost::asio::const_buffer& buffer, boost::system::error_code& error);
    // As write_now, but all the bytes are encrypted at once, whatever the socket takes: their records
    // are sent or kept, so the caller's buffer is free on return (the kept bytes are at most what is
    // given and the records' overhead, beyond any kept before). Fails only as the connection does.
    std::size_t write_all_now(const boost::asio::const_buffer& buffer, boost::system::error_code& error);
    // Direct output: encrypted bytes wait for the socket to take them.
    bool has_unsent() const;
    // Direct output: decrypts what the socket has into the buffer. Fails with would_block when no whole
    // record is there yet, with eof after the peer's close_notify, with stream_truncated when the
    // connection ended without one, and with the socket's or the engine's error otherwise.
    std::size_t read_now(const boost::asio::mutable_buffer& buffer, boost::system::error_code& error);

    struct direct_output_state;

    std::shared_ptr<boost::asio::ssl::context> sslContext;
    // The engine and the TCP socket once direct output is on (the stream is gone then).
    std::unique_ptr<direct_output_state, void (*)(direct_output_state*)> direct{nullptr, &free_direct_output};
    std::unique_ptr<ssl_stream> sslStream;
    std::unique_ptr<tcp::socket> socket;
    bool useTLS = false;

private:
    static void free_direct_output(direct_output_state* state);
    std::size_t write_direct(const boost::asio::const_buffer& buffer, bool whole, boost::system::error_code& error);

    // The first non-empty buffer of a sequence: what one read or write of the stream takes.
    template <typename Buffers>
    static boost::asio::const_buffer first_const(const Buffers& buffers) {
        return boost::asio::detail::buffer_sequence_adapter<boost::asio::const_buffer, Buffers>::first(buffers);
    }
    template <typename Buffers>
    static boost::asio::mutable_buffer first_mutable(const Buffers& buffers) {
        return boost::asio::detail::buffer_sequence_adapter<boost::asio::mutable_buffer, Buffers>::first(buffers);
    }

    // Direct output's asynchronous write of one buffer (the first non-empty one of a sequence, as the
    // stream writes): waits until the socket took the kept records, encrypts the bytes, and completes once
    // the socket took their records too, as a plain write would.
    struct flushed_write {
        flushed_write(tls_socket_t* socketIn, const boost::asio::const_buffer& bufferIn)
            : stream(socketIn), buffer(bufferIn) {}
        tls_socket_t* stream;
        boost::asio::const_buffer buffer;
        enum class Step { start, before, after, done } step = Step::start;
        std::size_t written = 0;
        boost::system::error_code result;

        template <typename Self>
        void operator()(Self& self, boost::system::error_code error = {}, std::size_t = 0) {
            if (step == Step::done) {
                self.complete(result, written);
                return;
            }
            const bool initiating = step == Step::start;
            if (!error && !stream->is_open()) {
                error = boost::asio::error::bad_descriptor;
            }
            if (!error && step != Step::after) {
                stream->write_now(boost::asio::const_buffer(), error);
                if (error == boost::asio::error::would_block) {
                    step = Step::before;
                    stream->lowest_layer()->async_wait(tcp::socket::wait_write, std::move(self));
                    return;
                }
                if (!error) {
                    written = stream->write_all_now(buffer, error);
                }
            }
            if (!error) {
                stream->write_now(boost::asio::const_buffer(), error);
                if (error == boost::asio::error::would_block) {
                    step = Step::after;
                    stream->lowest_layer()->async_wait(tcp::socket::wait_write, std::move(self));
                    return;
                }
            }
            finish(self, initiating, error, result, step, written);
        }
    };

    // Direct output's asynchronous read: decrypts what the socket has, waiting until it is readable while
    // no whole record is there.
    struct direct_read {
        direct_read(tls_socket_t* socketIn, const boost::asio::mutable_buffer& bufferIn)
            : stream(socketIn), buffer(bufferIn) {}
        tls_socket_t* stream;
        boost::asio::mutable_buffer buffer;
        enum class Step { start, waiting, done } step = Step::start;
        std::size_t bytes = 0;
        boost::system::error_code result;

        template <typename Self>
        void operator()(Self& self, boost::system::error_code error = {}, std::size_t = 0) {
            if (step == Step::done) {
                self.complete(result, bytes);
                return;
            }
            const bool initiating = step == Step::start;
            if (!error && !stream->is_open()) {
                error = boost::asio::error::bad_descriptor;
            }
            if (!error) {
                bytes = stream->read_now(buffer, error);
                if (error == boost::asio::error::would_block) {
                    step = Step::waiting;
                    stream->lowest_layer()->async_wait(tcp::socket::wait_read, std::move(self));
                    return;
                }
            }
            finish(self, initiating, error, result, step, bytes);
        }
    };

    // Completes a composed operation; from inside its initiation only through a post, as the stream does.
    template <typename Self, typename StepType>
    static void finish(Self& self, bool initiating, const boost::system::error_code& error,
                       boost::system::error_code& result, StepType& step, std::size_t bytes) {
        if (initiating) {
            result = error;
            step = StepType::done;
            boost::asio::post(std::move(self));
            return;
        }
        self.complete(error, bytes);
    }
};
