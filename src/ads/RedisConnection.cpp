// A pipelined RESP2 client over one TCP connection: batches of commands, one reply callback per
// batch, a deadline on every batch.

#include "ads/RedisConnection.h"

#include "logger.h"
#include "Timings.h"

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
#include <new>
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
        : socket(ioContext), strand(linkStrand), deadline(ioContext), readBuffer(readSize) {}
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
    reply_reader reader;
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

// The reader's object functions: the reply tree is built as ours directly, the root on the heap and every
// element in its parent's slot, each within the reader's budget. A function that refuses returns null,
// which breaks the reader.
reply_reader::budget& budgetOf(const redisReadTask* task) {
    return *static_cast<reply_reader::budget*>(task->privdata);
}

void* place(const redisReadTask* task, reply value) {
    if (task->parent == nullptr) {
        return new reply(std::move(value));
    }
    auto& parent = *static_cast<reply*>(task->parent->obj);
    // The reader numbers the elements of an array from 0 below the count the array was made with.
    const auto index = static_cast<std::size_t>(task->idx);
    if (task->idx < 0 || index >= parent.elements.size()) {
        return nullptr;
    }
    reply& slot = parent.elements[index];
    slot = std::move(value);
    return &slot;
}

void* createString(const redisReadTask* task, char* text, std::size_t length) {
    if (length > reply_reader::maxBulkLength) {
        budgetOf(task).refused = "a string is longer than the bound";
        return nullptr;
    }
    reply value;
    value.type = task->type == REDIS_REPLY_ERROR    ? reply::kind::error
                 : task->type == REDIS_REPLY_STATUS ? reply::kind::status
                                                    : reply::kind::string;
    value.str.assign(text, length);
    return place(task, std::move(value));
}

void* createArray(const redisReadTask* task, int count) {
    auto& used = budgetOf(task);
    int depth = 1;
    for (const redisReadTask* up = task->parent; up != nullptr; up = up->parent) {
        ++depth;
    }
    if (depth > reply_reader::maxDepth) {
        used.refused = "arrays are nested deeper than the bound";
        return nullptr;
    }
    const auto elements = static_cast<std::size_t>(count < 0 ? 0 : count);
    if (elements > reply_reader::maxElements - used.elements) {
        used.refused = "a reply has more elements than the bound";
        return nullptr;
    }
    used.elements += elements;
    reply value;
    value.type = reply::kind::array;
    value.elements.resize(elements);
    return place(task, std::move(value));
}

void* createInteger(const redisReadTask* task, long long number) {
    reply value;
    value.type = reply::kind::integer;
    value.integer = number;
    return place(task, std::move(value));
}

void* createNil(const redisReadTask* task) { return place(task, reply{}); }

// The reader frees only the root it holds; the elements go with it.
void freeObject(void* object) { delete static_cast<reply*>(object); }

redisReplyObjectFunctions replyFunctions{createString, createArray, createInteger, createNil, freeObject};

} // namespace

reply_reader::reply_reader() : reader(redisReaderCreateWithFunctions(&replyFunctions)) {
    if (reader == nullptr) {
        throw std::bad_alloc();
    }
    reader->privdata = &used;
}

reply_reader::~reply_reader() { redisReaderFree(reader); }

bool reply_reader::feed(const char* data, std::size_t length) {
    if (!why.empty()) {
        return false;
    }
    if (redisReaderFeed(reader, data, length) != REDIS_OK) {
        why = reader->errstr;
        return false;
    }
    fed += length;
    return true;
}

reply_reader::outcome reply_reader::next(reply& out) {
    if (!why.empty()) {
        return outcome::broken;
    }
    void* raw = nullptr;
    if (redisReaderGetReply(reader, &raw) != REDIS_OK) {
        why = used.refused != nullptr ? used.refused : reader->errstr;
        if (why.empty()) {
            why = "the stream is not RESP2";
        }
        return outcome::broken;
    }
    if (raw == nullptr) {
        // A reply that spans more than the bound is refused whatever it would become: a string announced
        // longer, or an array that would never end.
        if (fed - replyStart > maxReplyBytes) {
            why = "a reply spans more bytes than the bound";
            return outcome::broken;
        }
        return outcome::incomplete;
    }
    std::unique_ptr<reply> whole(static_cast<reply*>(raw));
    out = std::move(*whole);
    used = budget{};
    replyStart = fed - (reader->len - reader->pos);
    return outcome::reply;
}

namespace {

using link_ptr = std::shared_ptr<redis_connection::link>;

// The reply of a command that the server did not answer.
reply errorReply(const std::string& text, bool unsent = false) {
    reply r;
    r.type = reply::kind::error;
    r.str = text;
    r.unanswered = true;
    r.unsent = unsent;
    return r;
}

// A throwing callback must not end the connection's handler, nor the thread's io_context.
void deliver(const reply_callback& callback, const reply& r) {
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
        const reply r = errorReply(text, true);
        for (std::size_t i = 0; i < count; ++i) {
            deliver(callback, r);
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
        deliver(*entry.callback, r);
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
        reply r;
        const auto got = self->reader.next(r);
        if (got == reply_reader::outcome::broken) {
            LOG(spdlog::level::warn, "Redis reply refused: {}", self->reader.error());
            fail(self, protocolError);
            return;
        }
        if (got == reply_reader::outcome::incomplete) {
            return;
        }
        if (self->waiting.empty()) {
            // A reply nobody asked for: the stream is out of step.
            fail(self, protocolError);
            return;
        }
        const auto callback = std::move(self->waiting.front().callback);
        self->waiting.pop_front();
        deliver(*callback, r);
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
            if (!self->reader.feed(self->readBuffer.data(), length)) {
                LOG(spdlog::level::warn, "Redis reply refused: {}", self->reader.error());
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
    self->deadline.expires_after(tavl::timings().redisCommand);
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
    const auto due = std::chrono::steady_clock::now() + tavl::timings().redisCommand;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        l.waiting.push_back({shared, due});
    }
    armDeadline(current);
    if (!l.writeInFlight) {
        startWrite(current);
    }
}

} // namespace tavl::redis
