// The stream of every connection: a TLS stream over TCP or a plain TCP socket, chosen at construction.

#include "client/tls_socket.h"

tls_socket_t::tls_socket_t(boost::asio::io_context& ioContext, std::shared_ptr<boost::asio::ssl::context> context)
    : tls_socket_t(ioContext, std::move(context), true) {}

tls_socket_t::tls_socket_t(boost::asio::io_context& ioContext, std::shared_ptr<boost::asio::ssl::context> context,
                           bool tls)
    : sslContext(std::move(context)), useTLS(tls) {
    if (useTLS) {
        sslStream = std::make_unique<ssl_stream>(ioContext, *sslContext);
    } else {
        socket = std::make_unique<tcp::socket>(ioContext);
    }
}

tls_socket_t::tls_socket_t(tcp::socket&& existing, const std::shared_ptr<boost::asio::ssl::context>& context)
    : tls_socket_t(std::move(existing), context, true) {}

tls_socket_t::tls_socket_t(tcp::socket&& existing, const std::shared_ptr<boost::asio::ssl::context>& context,
                           bool tls)
    : sslContext(context), useTLS(tls) {
    if (useTLS) {
        sslStream = std::make_unique<ssl_stream>(tcp::socket(std::move(existing)), *sslContext);
    } else {
        socket = std::make_unique<tcp::socket>(std::move(existing));
    }
}

tls_socket_t::tcp::socket* tls_socket_t::lowest_layer() {
    if (useTLS) {
        return sslStream ? &sslStream->next_layer() : nullptr;
    }
    return socket.get();
}

const tls_socket_t::tcp::socket* tls_socket_t::lowest_layer() const {
    if (useTLS) {
        return sslStream ? &sslStream->next_layer() : nullptr;
    }
    return socket.get();
}

bool tls_socket_t::is_open() const {
    return lowest_layer()->is_open();
}

void tls_socket_t::close(boost::system::error_code& error) {
    error.clear();
    tcp::socket* layer = lowest_layer();
    if (layer->is_open()) {
        layer->close(error);
    }
}

void tls_socket_t::shutdown(boost::asio::socket_base::shutdown_type direction,
                            const std::function<void(const boost::system::error_code&)>& callback) {
    if (useTLS) {
        sslStream->async_shutdown([callback](const boost::system::error_code& error) { callback(error); });
        return;
    }
    boost::system::error_code error;
    if (!socket->is_open()) {
        error = boost::asio::error::bad_descriptor;
    } else {
        socket->shutdown(direction, error);
    }
    callback(error);
}
