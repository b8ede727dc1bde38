// A pipelined RESP2 client over one TCP connection: batches of commands, one reply callback per
// batch, a deadline on every batch.

#include "ads/RedisConnection.h"

#include "logger.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/errc.hpp>
#include <deque>
#include <exception>
#include <hiredis/hiredis.h>
#include <utility>

namespace tavl::redis {

namespace asio = boost::asio;
using boost::system::error_code;

// One TCP connection and its protocol state. Every pending handler holds a shared pointer to its
// link, so a link outlives its owner until the socket's operations have finished; `finished` tells
// those handlers that the link has been closed, replaced or abandoned.
struct redis_connection::link : std::enable_shared_from_this<redis_connection::link> {
    link(asio::io_context& ioContext, asio::io_context::strand& linkStrand, std::size_t readSize)
        : socket(ioContext), strand(linkStrand), deadline(ioContext), readBuffer(readSize),
          reader(redisReaderCreate()) {}
    ~link() {
        if (reader != nullptr) {
            redisReaderFree(reader);
        }
    }
    link(const link&) = delete;
    link& operator=(const link&) = delete;

    // A command sent and not yet answered, with the time its answer is due.
    struct pending {
        std::shared_ptr<reply_callback> callback;
        std::chrono::steady_clock::time_point due;
    };

    asio::ip::tcp::socket socket;
    asio::io_context::strand& strand;
    // The connect's deadline, then that of the oldest command waiting for its answer.
    asio::steady_timer deadline;
    std::vector<char> readBuffer;
    redisReader* reader;
    // One entry per command sent and not yet answered, oldest first; the commands of a batch share one
    // callback and one due time.
    std::deque<pending> waiting;
    std::string writing;
    std::string queued;
    bool writeInFlight = false;
    bool connected = false;
    bool finished = false;
    bool deadlineArmed = false;
    bool connectTimedOut = false;
    disconnect_callback onDisconnect;
};

namespace {

using link_ptr = std::shared_ptr<redis_connection::link>;

// The reply of a command that the server did not answer.
reply errorReply(const std::string& text) {
    reply r;
    r.type = reply::kind::error;
    r.str = text;
    r.unanswered = true;
    return r;
}

reply convert(const redisReply& raw) {
    reply r;
    switch (raw.type) {
    case REDIS_REPLY_STRING:
        r.type = reply::kind::string;
        r.str.assign(raw.str, raw.len);
        break;
    case REDIS_REPLY_STATUS:
        r.type = reply::kind::status;
        r.str.assign(raw.str, raw.len);
        break;
    case REDIS_REPLY_ERROR:
        r.type = reply::kind::error;
        r.str.assign(raw.str, raw.len);
        break;
    case REDIS_REPLY_INTEGER:
        r.type = reply::kind::integer;
        r.integer = raw.integer;
        break;
    case REDIS_REPLY_ARRAY:
        r.type = reply::kind::array;
        r.elements.reserve(raw.elements);
        for (std::size_t i = 0; i < raw.elements; ++i) {
            r.elements.push_back(convert(*raw.element[i]));
        }
        break;
    default:
        r.type = reply::kind::nil;
        break;
    }
    return r;
}

// A throwing callback must not end the connection's handler, nor the thread's io_context.
void invoke(const reply_callback& callback, const reply& r) {
    try {
        callback(r);
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "Redis reply callback failed: {}", e.what());
    }
}

// Error replies for commands that never went out are delivered later on the strand, never from
// inside the caller's send.
void postErrorReplies(asio::io_context::strand& strand, reply_callback callback, std::size_t count,
                      std::string text) {
    asio::post(strand, [callback = std::move(callback), count, text = std::move(text)] {
        const reply r = errorReply(text);
        for (std::size_t i = 0; i < count; ++i) {
            invoke(callback, r);
        }
    });
}

// Marks the link finished, closes its socket and answers every waiting command with an error.
void shutDown(const link_ptr& self, const std::string& text) {
    self->finished = true;
    self->connected = false;
    error_code ignored;
    self->socket.close(ignored);
    self->deadline.cancel();
    auto waiting = std::move(self->waiting);
    self->waiting.clear();
    const reply r = errorReply(text);
    for (const auto& entry : waiting) {
        invoke(*entry.callback, r);
    }
}

void fail(const link_ptr& self, const error_code& ec) {
    if (self->finished) {
        return;
    }
    shutDown(self, "connection lost: " + ec.message());
    auto onDisconnect = std::move(self->onDisconnect);
    self->onDisconnect = nullptr;
    if (onDisconnect) {
        onDisconnect(ec);
    }
}

// Waits for the due time of the oldest waiting command; when it passes unanswered, the connection
// fails. The wait runs while commands wait and moves on to the next one as answers come.
void armDeadline(const link_ptr& self) {
    if (self->deadlineArmed || self->finished || self->waiting.empty()) {
        return;
    }
    self->deadlineArmed = true;
    self->deadline.expires_at(self->waiting.front().due);
    self->deadline.async_wait(asio::bind_executor(self->strand, [self](const error_code& ec) {
        if (ec || self->finished) {
            return;
        }
        self->deadlineArmed = false;
        if (self->waiting.empty()) {
            return;
        }
        if (self->waiting.front().due <= std::chrono::steady_clock::now()) {
            fail(self, make_error_code(asio::error::timed_out));
            return;
        }
        armDeadline(self);
    }));
}

void startWrite(const link_ptr& self) {
    self->writing.clear();
    std::swap(self->writing, self->queued);
    self->writeInFlight = true;
    asio::async_write(self->socket, asio::buffer(self->writing),
                      asio::bind_executor(self->strand, [self](const error_code& ec, std::size_t) {
                          if (self->finished) {
                              return;
                          }
                          if (ec) {
                              fail(self, ec);
                              return;
                          }
                          self->writeInFlight = false;
                          self->writing.clear();
                          if (!self->queued.empty()) {
                              startWrite(self);
                          }
                      }));
}

void handleReplies(const link_ptr& self) {
    const auto protocolError = make_error_code(boost::system::errc::protocol_error);
    for (;;) {
        void* raw = nullptr;
        if (redisReaderGetReply(self->reader, &raw) != REDIS_OK) {
            fail(self, protocolError);
            return;
        }
        if (raw == nullptr) {
            return;
        }
        const reply r = convert(*static_cast<redisReply*>(raw));
        freeReplyObject(raw);
        if (self->waiting.empty()) {
            // A reply nobody asked for: the stream is out of step.
            fail(self, protocolError);
            return;
        }
        const auto callback = std::move(self->waiting.front().callback);
        self->waiting.pop_front();
        invoke(*callback, r);
        if (self->finished) {
            return;
        }
    }
}

void startRead(const link_ptr& self) {
    self->socket.async_read_some(
        asio::buffer(self->readBuffer),
        asio::bind_executor(self->strand, [self](const error_code& ec, std::size_t length) {
            if (self->finished) {
                return;
            }
            if (ec) {
                fail(self, ec);
                return;
            }
            if (redisReaderFeed(self->reader, self->readBuffer.data(), length) != REDIS_OK) {
                fail(self, make_error_code(boost::system::errc::protocol_error));
                return;
            }
            handleReplies(self);
            if (!self->finished) {
                startRead(self);
            }
        }));
}

// Drops the link without calling any of its callbacks.
void abandon(const link_ptr& self) {
    self->finished = true;
    self->connected = false;
    self->waiting.clear();
    self->onDisconnect = nullptr;
    error_code ignored;
    self->socket.close(ignored);
    self->deadline.cancel();
}

} // namespace

redis_connection::redis_connection(asio::io_context& ioContext, asio::io_context::strand& strand,
                                   std::size_t readSize)
    : ioContext(ioContext), strand(strand), readSize(readSize) {}

redis_connection::~redis_connection() {
    if (current) {
        abandon(current);
    }
}

void redis_connection::connect(const std::string& address, uint16_t port, connect_callback onConnect,
                               disconnect_callback onDisconnect, bool tcpNoDelay, bool keepAlive) {
    if (current) {
        auto previous = std::move(current);
        previous->onDisconnect = nullptr;
        shutDown(previous, "connection replaced");
    }
    error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) {
        asio::post(strand, [onConnect = std::move(onConnect), ec] {
            if (onConnect) {
                onConnect(ec);
            }
        });
        return;
    }
    current = std::make_shared<link>(ioContext, strand, readSize);
    current->onDisconnect = std::move(onDisconnect);
    auto self = current;
    // A peer that never completes the handshake (a silent partition) ends the attempt at the deadline.
    self->deadline.expires_after(commandDeadline);
    self->deadline.async_wait(asio::bind_executor(strand, [self](const error_code& waited) {
        if (waited || self->finished || self->connected) {
            return;
        }
        self->connectTimedOut = true;
        error_code ignored;
        self->socket.close(ignored);
    }));
    self->socket.async_connect(asio::ip::tcp::endpoint(ip, port),
                               asio::bind_executor(strand, [self, onConnect = std::move(onConnect),
                                                            tcpNoDelay, keepAlive](const error_code& result) {
                                   if (self->finished) {
                                       return;
                                   }
                                   if (result) {
                                       self->finished = true;
                                       error_code ignored;
                                       self->socket.close(ignored);
                                       self->deadline.cancel();
                                       self->onDisconnect = nullptr;
                                       if (onConnect) {
                                           onConnect(self->connectTimedOut ? make_error_code(asio::error::timed_out)
                                                                           : result);
                                       }
                                       return;
                                   }
                                   self->deadline.cancel();
                                   error_code ignored;
                                   if (tcpNoDelay) {
                                       self->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
                                   }
                                   if (keepAlive) {
                                       self->socket.set_option(asio::socket_base::keep_alive(true), ignored);
                                   }
                                   self->connected = true;
                                   startRead(self);
                                   if (onConnect) {
                                       onConnect(error_code{});
                                   }
                               }));
}

bool redis_connection::is_connected() const {
    return current && current->connected;
}

void redis_connection::send_batch(reply_callback callback, std::vector<command> batch) {
    if (batch.empty()) {
        return;
    }
    if (!is_connected()) {
        postErrorReplies(strand, std::move(callback), batch.size(), "not connected");
        return;
    }
    std::string wire;
    for (const auto& cmd : batch) {
        std::vector<const char*> argv;
        std::vector<std::size_t> argvLength;
        argv.reserve(cmd.size());
        argvLength.reserve(cmd.size());
        for (const auto& part : cmd) {
            argv.push_back(part.data());
            argvLength.push_back(part.size());
        }
        char* formatted = nullptr;
        const int length =
            redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(), argvLength.data());
        if (length < 0 || formatted == nullptr) {
            postErrorReplies(strand, std::move(callback), batch.size(), "command not formatted");
            return;
        }
        wire.append(formatted, static_cast<std::size_t>(length));
        redisFreeCommand(formatted);
    }
    auto& l = *current;
    if (l.queued.size() + l.writing.size() + wire.size() > maxPendingWriteBytes) {
        postErrorReplies(strand, std::move(callback), batch.size(), "send buffer full");
        return;
    }
    l.queued += wire;
    auto shared = std::make_shared<reply_callback>(std::move(callback));
    const auto due = std::chrono::steady_clock::now() + commandDeadline;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        l.waiting.push_back({shared, due});
    }
    armDeadline(current);
    if (!l.writeInFlight) {
        startWrite(current);
    }
}

} // namespace tavl::redis
