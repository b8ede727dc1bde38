#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>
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
            return sslStream->async_read_some(buffers, std::forward<Handler>(handler));
        }
        return socket->async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <typename ConstBuffers, typename Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        if (useTLS) {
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
    // TLS: the close_notify exchange, reported through the callback. Plain: shuts the socket down at once
    // and calls the callback before returning. Neither closes the socket.
    void shutdown(boost::asio::socket_base::shutdown_type direction,
                  const std::function<void(const boost::system::error_code&)>& callback);

    std::shared_ptr<boost::asio::ssl::context> sslContext;
    std::unique_ptr<ssl_stream> sslStream;
    std::unique_ptr<tcp::socket> socket;
    bool useTLS = false;
};
