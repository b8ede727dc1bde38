// The stream of every connection: a TLS stream over TCP or a plain TCP socket, chosen at construction,
// and the direct output of a TLS engine's records to its socket once the stream is taken apart.

#include "client/tls_socket.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

// The engine and socket of a stream in direct output, and the encrypted bytes the socket has not taken.
struct tls_socket_t::direct_output_state {
    explicit direct_output_state(tcp::socket&& taken) : socket(std::move(taken)) {}
    ~direct_output_state() {
        if (ssl != nullptr) {
            SSL_free(ssl);
        }
    }
    direct_output_state(const direct_output_state&) = delete;
    direct_output_state& operator=(const direct_output_state&) = delete;

    // The connection's own TCP socket: a closed one is never read or written, and its number may belong to
    // another connection by then.
    tcp::socket socket;
    // The engine, whose reads and writes both go through this state.
    SSL* ssl = nullptr;
    // Bytes the engine had not read yet when the stream was taken apart; read before the socket's.
    std::vector<uint8_t> input;
    std::size_t inputTaken = 0;
    // The first failed receive, reported by the read that met it.
    boost::system::error_code readError;
    // Encrypted bytes the socket has not taken yet, from `sent` on.
    std::vector<uint8_t> unsent;
    std::size_t sent = 0;
    // The first failed send; nothing is sent after it.
    boost::system::error_code error;

    bool empty() const { return sent == unsent.size(); }

    // One non-blocking send; false when the socket is full or failed.
    bool sendSome(const uint8_t* data, std::size_t length, std::size_t& taken) {
        taken = 0;
        if (!socket.is_open()) {
            error = boost::asio::error::bad_descriptor;
            return false;
        }
        for (;;) {
            const ssize_t n = ::send(socket.native_handle(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) {
                taken = static_cast<std::size_t>(n);
                return true;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {  // EWOULDBLOCK is the same value here
                error.assign(errno, boost::system::system_category());
            }
            return false;
        }
    }

    // Sends the kept bytes; true once none is left.
    bool flush() {
        while (!empty() && !error) {
            std::size_t taken = 0;
            if (!sendSome(unsent.data() + sent, unsent.size() - sent, taken) || taken == 0) {
                return false;
            }
            sent += taken;
        }
        if (error) {
            return false;
        }
        // A listener that caught up holds no buffer.
        std::vector<uint8_t>().swap(unsent);
        sent = 0;
        return true;
    }
};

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
        if (direct) {
            return &direct->socket;
        }
        return sslStream ? &sslStream->next_layer() : nullptr;
    }
    return socket.get();
}

const tls_socket_t::tcp::socket* tls_socket_t::lowest_layer() const {
    if (useTLS) {
        if (direct) {
            return &direct->socket;
        }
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
    if (useTLS && direct) {
        ERR_clear_error();
        (void)SSL_shutdown(direct->ssl);
        ERR_clear_error();
        async_write_some(boost::asio::const_buffer(),
                         [callback](const boost::system::error_code& error, std::size_t) { callback(error); });
        return;
    }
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

// ---- Direct output

namespace {

using direct_output_state = tls_socket_t::direct_output_state;

// The engine's error reporting needs an empty queue before each call. It is mostly empty already, and
// looking costs less than clearing every slot of it, which a record per listener and poll would pay.
void clearErrors() {
    if (ERR_peek_error() != 0) {
        ERR_clear_error();
    }
}

// The engine's output: sent at once when nothing is kept, otherwise (and for what the socket does not
// take) kept in order. It always takes the whole record, so the engine never holds a half-written one
// and never asks for a retry; after a failed send the bytes are dropped and the failure is reported by
// the next write.
int directWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    auto* state = static_cast<direct_output_state*>(BIO_get_data(bio));
    if (state == nullptr || length < 0) {
        return -1;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    const auto size = static_cast<std::size_t>(length);
    std::size_t taken = 0;
    if (state->empty() && !state->error) {
        state->sendSome(bytes, size, taken);
    }
    if (taken < size && !state->error) {
        state->unsent.insert(state->unsent.end(), bytes + taken, bytes + size);
    }
    return length;
}

// The engine's input: what was left in the stream first, then non-blocking receives from the socket. An
// empty socket asks the engine to retry, the end of the connection reads as 0.
int directRead(BIO* bio, char* out, int length) {
    BIO_clear_retry_flags(bio);
    auto* state = static_cast<direct_output_state*>(BIO_get_data(bio));
    if (state == nullptr || length <= 0) {
        return length == 0 ? 0 : -1;
    }
    if (state->inputTaken < state->input.size()) {
        const std::size_t n =
            std::min(static_cast<std::size_t>(length), state->input.size() - state->inputTaken);
        std::copy_n(state->input.data() + state->inputTaken, n, reinterpret_cast<uint8_t*>(out));
        state->inputTaken += n;
        if (state->inputTaken == state->input.size()) {
            std::vector<uint8_t>().swap(state->input);
            state->inputTaken = 0;
        }
        return static_cast<int>(n);
    }
    if (!state->socket.is_open()) {
        state->readError = boost::asio::error::bad_descriptor;
        return -1;
    }
    for (;;) {
        const ssize_t n = ::recv(state->socket.native_handle(), out, static_cast<std::size_t>(length), MSG_DONTWAIT);
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN) {  // EWOULDBLOCK is the same value here
            BIO_set_retry_read(bio);
        } else {
            state->readError.assign(errno, boost::system::system_category());
        }
        return -1;
    }
}

long directControl(BIO*, int command, long, void*) {
    // Records leave as they are written: a flush has nothing to do.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int directCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// The state belongs to the socket object, which outlives the engine.
int directDestroy(BIO*) {
    return 1;
}

BIO_METHOD* directMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavl direct output");
        if (m != nullptr) {
            BIO_meth_set_write(m, directWrite);
            BIO_meth_set_read(m, directRead);
            BIO_meth_set_ctrl(m, directControl);
            BIO_meth_set_create(m, directCreate);
            BIO_meth_set_destroy(m, directDestroy);
        }
        return m;
    }();
    return method;
}

} // namespace

void tls_socket_t::free_direct_output(direct_output_state* state) {
    delete state;
}

bool tls_socket_t::enable_direct_output() {
    if (direct) {
        return true;
    }
    if (!useTLS || !sslStream || !sslStream->next_layer().is_open()) {
        return false;
    }
    SSL* ssl = sslStream->native_handle();
    // Bytes the stream layer still holds for the socket would be overtaken.
    if (SSL_is_init_finished(ssl) == 0 || BIO_wpending(SSL_get_wbio(ssl)) != 0 || directMethod() == nullptr) {
        return false;
    }
    BIO* bio = BIO_new(directMethod());
    if (bio == nullptr) {
        ERR_clear_error();
        return false;
    }
    // What the stream received that the engine has not read yet: the stream's own buffer is empty between
    // operations (it hands the engine all it reads), so it is all in the engine's input channel.
    BIO* channel = SSL_get_rbio(ssl);
    std::vector<uint8_t> input(BIO_ctrl_pending(channel));
    std::size_t got = 0;
    while (got < input.size()) {
        const int n = BIO_read(channel, input.data() + got, static_cast<int>(input.size() - got));
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    input.resize(got);
    std::unique_ptr<direct_output_state, void (*)(direct_output_state*)> state(
        new direct_output_state(tcp::socket(std::move(sslStream->next_layer()))), &free_direct_output);
    state->input = std::move(input);
    // The engine outlives the stream, which frees its buffers and its reference to the engine.
    SSL_up_ref(ssl);
    state->ssl = ssl;
    BIO_set_data(bio, state.get());
    // Both directions through one object, owned by the engine; the channel goes with the stream.
    SSL_set_bio(ssl, bio, bio);
    direct = std::move(state);
    sslStream.reset();
    return true;
}

bool tls_socket_t::has_unsent() const {
    return direct && !direct->empty();
}

std::size_t tls_socket_t::write_now(const boost::asio::const_buffer& buffer, boost::system::error_code& error) {
    return write_direct(buffer, false, error);
}

std::size_t tls_socket_t::write_all_now(const boost::asio::const_buffer& buffer,
                                        boost::system::error_code& error) {
    return write_direct(buffer, true, error);
}

std::size_t tls_socket_t::write_direct(const boost::asio::const_buffer& buffer, bool whole,
                                       boost::system::error_code& error) {
    error.clear();
    if (!direct) {
        error = boost::asio::error::operation_not_supported;
        return 0;
    }
    direct_output_state& state = *direct;
    if (!state.flush() && (state.error || !whole)) {
        error = state.error ? state.error : boost::system::error_code(boost::asio::error::would_block);
        return 0;
    }
    SSL* ssl = state.ssl;
    const auto* data = static_cast<const uint8_t*>(buffer.data());
    std::size_t done = 0;
    while (done < buffer.size() && (whole || state.empty()) && !state.error) {
        const int ask = static_cast<int>(std::min<std::size_t>(buffer.size() - done, 1U << 30));
        clearErrors();
        const int n = SSL_write(ssl, data + done, ask);
        if (n <= 0) {
            const int code = SSL_get_error(ssl, n);
            if (state.error) {
                break;
            }
            if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
                error = boost::asio::error::operation_not_supported;
            } else if (const unsigned long reason = ERR_get_error(); reason != 0) {
                error.assign(static_cast<int>(reason), boost::asio::error::get_ssl_category());
            } else {
                error = boost::asio::error::broken_pipe;
            }
            ERR_clear_error();
            return done;
        }
        done += static_cast<std::size_t>(n);
    }
    if (state.error) {
        error = state.error;
    }
    return done;
}

std::size_t tls_socket_t::read_now(const boost::asio::mutable_buffer& buffer, boost::system::error_code& error) {
    error.clear();
    if (!direct) {
        error = boost::asio::error::operation_not_supported;
        return 0;
    }
    if (buffer.size() == 0) {
        return 0;
    }
    direct_output_state& state = *direct;
    clearErrors();
    const int n = SSL_read(state.ssl, buffer.data(), static_cast<int>(std::min<std::size_t>(buffer.size(), 1U << 30)));
    if (n > 0) {
        return static_cast<std::size_t>(n);
    }
    const int code = SSL_get_error(state.ssl, n);
    const unsigned long reason = ERR_peek_error();
    if (code == SSL_ERROR_WANT_READ) {
        error = boost::asio::error::would_block;
    } else if (code == SSL_ERROR_ZERO_RETURN) {
        error = boost::asio::error::eof;
    } else if (state.readError) {
        error = state.readError;
    } else if (code == SSL_ERROR_WANT_WRITE) {
        error = boost::asio::error::operation_not_supported;
    } else if (reason != 0 && ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        error = boost::asio::ssl::error::stream_truncated;
    } else if (reason != 0) {
        error.assign(static_cast<int>(reason), boost::asio::error::get_ssl_category());
    } else {
        error = boost::asio::ssl::error::stream_truncated;
    }
    ERR_clear_error();
    return 0;
}
