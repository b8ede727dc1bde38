#pragma once

// A small asynchronous Redis client on the worker's strand: the reply type, a bounded RESP2 reader
// and one connection with command deadlines.

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct redisReader;

namespace tavl::redis {

// One reply of the server, converted from the wire form.
struct reply {
    enum class kind { status, string, integer, array, nil, error };

    kind type = kind::nil;
    // Status, bulk string or error text; empty for integers, arrays and nil.
    std::string str;
    int64_t integer = 0;
    std::vector<reply> elements;

    // Made by the client, not the server: the command never went out, or its answer never came (the
    // connection was lost or the deadline passed).
    bool unanswered = false;
    // Of those, the command never went out (no connection, send buffer full), so sending it again
    // cannot apply it twice.
    bool unsent = false;

    bool is_error() const { return type == kind::error; }
    bool is_nil() const { return type == kind::nil; }
};

// Reads replies from the byte stream of one connection, within bounds that a lying or broken server
// cannot push past: elements per reply, nesting, bulk string length and the bytes one reply may span.
// A stream over a bound, or one that is not RESP2, breaks the reader for good.
class reply_reader {
  public:
    static constexpr std::size_t maxElements = 1024;
    static constexpr int maxDepth = 4;
    static constexpr std::size_t maxBulkLength = 512 * 1024;
    static constexpr std::size_t maxReplyBytes = 1024 * 1024;

    enum class outcome { reply, incomplete, broken };

    reply_reader();
    ~reply_reader();
    reply_reader(const reply_reader&) = delete;
    reply_reader& operator=(const reply_reader&) = delete;

    // Adds bytes from the server; false once the reader is broken.
    bool feed(const char* data, std::size_t length);
    // Takes the next whole reply into out; incomplete when more bytes are needed.
    outcome next(reply& out);
    // Why the reader broke.
    const std::string& error() const { return why; }

    // What the reply being built has used so far; reset with every whole reply.
    struct budget {
        std::size_t elements = 0;
        const char* refused = nullptr;
    };

  private:
    ::redisReader* reader;
    budget used;
    // Bytes fed so far, and where in them the reply not yet whole begins.
    uint64_t fed = 0;
    uint64_t replyStart = 0;
    std::string why;
};

// One command: the name followed by its arguments, each sent as a bulk string.
using command = std::vector<std::string>;
// Called once per command of a batch, in command order.
using reply_callback = std::function<void(const reply&)>;
using connect_callback = std::function<void(const boost::system::error_code&)>;
using disconnect_callback = std::function<void(const boost::system::error_code&)>;

// A pipelined RESP2 client over one TCP connection. Owned by value by one user on one thread; all
// completion handlers run through the strand given at construction. A batch of commands goes out in
// one write and its reply callback is called once for every command. Commands that cannot be sent,
// and those still waiting when the connection is lost, receive an unanswered error reply. A command
// whose answer has not come within tavl::timings().redisCommand, like a connect that has not completed
// by then, fails the connection as any loss does. Destroying the object closes the connection and drops
// waiting callbacks without calling them.
class redis_connection {
  public:
    redis_connection(boost::asio::io_context& ioContext, boost::asio::io_context::strand& strand,
                     std::size_t readSize);
    ~redis_connection();
    redis_connection(const redis_connection&) = delete;
    redis_connection& operator=(const redis_connection&) = delete;

    // Connects to a numeric address (IPv6 with an optional scope suffix). onConnect is called once
    // with the outcome; onDisconnect when an established connection is lost, after every waiting
    // command has received its error reply. A connection made earlier is closed first, silently.
    void connect(const std::string& address, uint16_t port, connect_callback onConnect,
                 disconnect_callback onDisconnect, bool tcpNoDelay, bool keepAlive);
    bool is_connected() const;

    template <typename... Commands> void send(reply_callback callback, Commands&&... commands) {
        std::vector<command> batch;
        batch.reserve(sizeof...(commands));
        (batch.emplace_back(std::forward<Commands>(commands)), ...);
        send_batch(std::move(callback), std::move(batch));
    }
    void send_batch(reply_callback callback, std::vector<command> batch);

    // Bytes that may wait to be written before further commands are refused.
    static constexpr std::size_t maxPendingWriteBytes = 1024 * 1024;

    // One TCP connection and its protocol state (defined in the source file).
    struct link;

  private:
    boost::asio::io_context& ioContext;
    boost::asio::io_context::strand& strand;
    std::size_t readSize;
    std::shared_ptr<link> current;
};

} // namespace tavl::redis
