// The direct output of a TLS stream over loopback: records written at once from the caller, what a full
// socket does not take kept and sent first, asynchronous writes and the engine's own records from reads
// kept in order with them, and the failures of a closed connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include "client/tls_socket.h"
#include "support/TestCertificates.h"

namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

// Bytes whose place in the stream can be told from their value.
std::string tlsPattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    }
    return out;
}

// Handshaken TLS connections over loopback: the server end is a tls_socket_t whose io_context runs on
// its own thread, the client end a blocking TLS stream read by the test.
class TlsSocketTest : public ::testing::Test {
  protected:
    void SetUp() override { runner = std::thread([this] { io.run(); }); }

    void TearDown() override {
        onServer([this] { closeServer(); });
        work.reset();
        runner.join();
    }

    // A fresh connection in place of the last one, its server end in direct output with a send buffer
    // small enough that a record often does not fit whole.
    void connect() { connect(true); }

    void connect(bool direct) {
        onServer([this] { closeServer(); });
        client = std::make_unique<boost::asio::ssl::stream<tcp::socket>>(io, clientContext);
        tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        client->next_layer().connect(acceptor.local_endpoint());
        tcp::socket accepted(io);
        acceptor.accept(accepted);
        const int sendBuffer = 4096;
        ::setsockopt(accepted.native_handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
        auto next = std::make_unique<tls_socket_t>(std::move(accepted), serverContext, true);
        EXPECT_FALSE(next->enable_direct_output()) << "before the handshake";
        std::promise<boost::system::error_code> handshaken;
        onServer([&] {
            server = std::move(next);
            server->sslStream->async_handshake(
                boost::asio::ssl::stream_base::server,
                [&](const boost::system::error_code& error) { handshaken.set_value(error); });
        });
        client->handshake(boost::asio::ssl::stream_base::client);
        ASSERT_FALSE(handshaken.get_future().get());
        if (!direct) {
            return;
        }
        bool enabled = false;
        onServer([&] { enabled = server->enable_direct_output(); });
        ASSERT_TRUE(enabled);
    }

    void closeServer() {
        boost::system::error_code ignored;
        if (server) {
            server->close(ignored);
        }
    }

    // Runs a function on the server's thread and waits for it.
    template <typename F>
    void onServer(F&& function) {
        std::promise<void> done;
        boost::asio::post(io, [&] {
            function();
            done.set_value();
        });
        done.get_future().get();
    }

    // Reads until the size arrives, the stream fails or the deadline passes; every few reads pause, as a
    // slow player does, so that the server's socket fills.
    std::string readFromClient(std::size_t size, boost::system::error_code& error) {
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        int reads = 0;
        // Non-blocking, so that a stream that stops short ends the test at the deadline.
        client->next_layer().non_blocking(true);
        while (received.size() < size && std::chrono::steady_clock::now() < deadline) {
            char buffer[3000];
            const std::size_t n = client->read_some(boost::asio::buffer(buffer), error);
            if (error == boost::asio::error::would_block) {
                pollfd readable{client->next_layer().native_handle(), POLLIN, 0};
                ::poll(&readable, 1, 100);
                error.clear();
                continue;
            }
            if (error) {
                break;
            }
            received.append(buffer, n);
            if (++reads % 16 == 0) {
                std::this_thread::sleep_for(2ms);
            }
        }
        return received;
    }

    // The listener's ways of writing, on the server's thread: the data in pieces of the given size, in
    // turn a direct write that waits for the socket whenever it is full, a whole direct write from a
    // passing copy, and an asynchronous write.
    struct Writer : std::enable_shared_from_this<Writer> {
        tls_socket_t* socket = nullptr;
        std::string data;
        std::size_t piece = 0;
        std::size_t offset = 0;
        std::size_t done = 0;
        int pieces = 0;
        std::promise<boost::system::error_code> outcome;

        void next() {
            while (offset < data.size()) {
                const std::size_t size = std::min(piece, data.size() - offset);
                if (++pieces % 3 == 0) {
                    boost::asio::async_write(*socket, boost::asio::buffer(data.data() + offset, size),
                                             [me = shared_from_this(), size](const boost::system::error_code& error,
                                                                             std::size_t) {
                                                 if (error) {
                                                     me->outcome.set_value(error);
                                                     return;
                                                 }
                                                 me->offset += size;
                                                 me->next();
                                             });
                    return;
                }
                if (pieces % 3 == 2) {
                    writeWhole(size);
                } else if (!writeDirect(size)) {
                    return;
                }
            }
            // The last records out before the writer reports.
            if (socket->has_unsent() && !writeDirect(0)) {
                return;
            }
            outcome.set_value(boost::system::error_code());
        }

        // Encrypts one piece at once from a copy that is overwritten as soon as the call returns.
        void writeWhole(std::size_t size) {
            std::string copy = data.substr(offset, size);
            boost::system::error_code error;
            const std::size_t taken = socket->write_all_now(boost::asio::buffer(copy), error);
            copy.assign(copy.size(), '#');
            EXPECT_FALSE(error) << error.message();
            EXPECT_EQ(size, taken);
            offset += size;
        }

        // Writes one piece; false when it goes on once the socket takes more.
        bool writeDirect(std::size_t size) {
            boost::system::error_code error;
            done += socket->write_now(boost::asio::buffer(data.data() + offset + done, size - done), error);
            if (error && error != boost::asio::error::would_block) {
                outcome.set_value(error);
                return false;
            }
            if (done < size || socket->has_unsent()) {
                socket->lowest_layer()->async_wait(tcp::socket::wait_write,
                                                   [me = shared_from_this(), size](const boost::system::error_code& e) {
                                                       if (e) {
                                                           me->outcome.set_value(e);
                                                       } else if (me->writeDirect(size)) {
                                                           me->next();
                                                       }
                                                   });
                return false;
            }
            done = 0;
            offset += size;
            return true;
        }
    };

    std::shared_ptr<Writer> startWriter(const std::string& data, std::size_t piece) {
        auto writer = std::make_shared<Writer>();
        writer->socket = server.get();
        writer->data = data;
        writer->piece = piece;
        boost::asio::post(io, [writer] { writer->next(); });
        return writer;
    }

    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    std::shared_ptr<boost::asio::ssl::context> serverContext = tavl::test::selfSignedServerContext();
    boost::asio::ssl::context clientContext{boost::asio::ssl::context::tls_client};
    std::unique_ptr<boost::asio::ssl::stream<tcp::socket>> client;
    std::unique_ptr<tls_socket_t> server;
    std::thread runner;
};

// A slow reader behind a small send buffer: records are often left half sent, and every piece, direct or
// asynchronous, must arrive whole and in order. Piece sizes cover a fraction of a record, a record and a
// byte (two records per write), and several records.
TEST_F(TlsSocketTest, StreamArrivesByteExactAcrossBlockedSends) {
    connect();
    for (const std::size_t piece : {700U, 16385U, 50000U}) {
        SCOPED_TRACE(piece);
        const std::string data = tlsPattern(600000);
        const auto writer = startWriter(data, piece);
        boost::system::error_code error;
        const std::string received = readFromClient(data.size(), error);
        EXPECT_FALSE(error) << error.message();
        ASSERT_EQ(data.size(), received.size());
        EXPECT_TRUE(received == data);
        auto outcome = writer->outcome.get_future();
        ASSERT_EQ(std::future_status::ready, outcome.wait_for(5s));
        EXPECT_FALSE(outcome.get());
    }
}

// Records the engine makes while reading (here the answer to the player's key update) take the same
// path as the writes, so neither overtakes the other and the player follows the new keys.
TEST_F(TlsSocketTest, RecordsMadeByReadsKeepTheirPlaceAmongTheWrites) {
    connect();
    std::atomic<bool> readEnded{false};
    char serverRead[64];
    onServer([&] {
        server->async_read_some(boost::asio::buffer(serverRead),
                                [&](const boost::system::error_code& error, std::size_t) { readEnded = !error; });
    });
    const std::string data = tlsPattern(400000);
    const auto writer = startWriter(data, 9000);
    boost::system::error_code error;
    std::string received = readFromClient(100000, error);
    ASSERT_FALSE(error) << error.message();
    // The player asks for new keys both ways, then sends a byte; the server answers from inside its read.
    ASSERT_EQ(1, SSL_key_update(client->native_handle(), SSL_KEY_UPDATE_REQUESTED));
    client->next_layer().non_blocking(false);
    boost::asio::write(*client, boost::asio::buffer("x", 1));
    received += readFromClient(data.size() - received.size(), error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(received == data);
    EXPECT_TRUE(readEnded.load());
    auto outcome = writer->outcome.get_future();
    ASSERT_EQ(std::future_status::ready, outcome.wait_for(5s));
    EXPECT_FALSE(outcome.get());
}

// A connection that ends under a blocked write: the writer hears of it instead of waiting or sending on
// (a closed socket's number may already belong to another connection).
TEST_F(TlsSocketTest, BlockedWriteEndsWithTheConnection) {
    const struct {
        const char* label;
        bool serverCloses;
    } rows[] = {{"player hangs up", false}, {"own socket closed", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        connect();
        // Nobody reads: the socket fills and a record is left unsent.
        const std::string data = tlsPattern(4000000);
        bool full = false;
        boost::system::error_code first;
        onServer([&] {
            std::size_t taken = 0;
            for (int i = 0; i < 200 && !full && !first; ++i) {
                taken += server->write_now(boost::asio::buffer(data.data() + taken, 16384), first);
                full = server->has_unsent();
            }
        });
        ASSERT_TRUE(full);
        EXPECT_FALSE(first);
        if (row.serverCloses) {
            onServer([this] { closeServer(); });
        } else {
            client->next_layer().close();
        }
        boost::system::error_code error;
        onServer([&] {
            // The kept record and the next one meet the ended connection within a few tries.
            for (int i = 0; i < 50 && (!error || error == boost::asio::error::would_block); ++i) {
                server->write_now(boost::asio::buffer(data.data(), 1000), error);
                if (error == boost::asio::error::would_block) {
                    std::this_thread::sleep_for(2ms);
                }
            }
        });
        EXPECT_TRUE(error && error != boost::asio::error::would_block) << error.message();
        if (row.serverCloses) {
            EXPECT_EQ(boost::asio::error::bad_descriptor, error);
        }
    }
}

// Bytes that arrived before direct output went on (a record the engine took in part, one still waiting in
// the stream's channel) are read first and in order, then what comes after. Taking the stream apart
// without them loses the second record, and the next record's decryption fails.
TEST_F(TlsSocketTest, ReadsKeepWhatTheStreamHadReceived) {
    connect(false);
    client->next_layer().non_blocking(false);
    boost::asio::write(*client, boost::asio::buffer(std::string("abc")));
    boost::asio::write(*client, boost::asio::buffer(std::string("defgh")));
    // Both records in the server's socket before its first read, so that one receive takes both.
    std::this_thread::sleep_for(50ms);
    std::promise<std::string> first;
    char one[1];
    onServer([&] {
        server->async_read_some(boost::asio::buffer(one), [&](const boost::system::error_code& error, std::size_t n) {
            first.set_value(error ? "error: " + error.message() : std::string(one, n));
        });
    });
    ASSERT_EQ("a", first.get_future().get());
    bool enabled = false;
    onServer([&] { enabled = server->enable_direct_output(); });
    ASSERT_TRUE(enabled);
    EXPECT_EQ(nullptr, server->sslStream);
    boost::asio::write(*client, boost::asio::buffer(std::string("ijk")));
    const std::string want = "bcdefghijk";
    std::string got;
    boost::system::error_code error;
    for (int i = 0; i < 10 && got.size() < want.size() && !error; ++i) {
        std::promise<std::pair<boost::system::error_code, std::string>> piece;
        char buffer[64];
        onServer([&] {
            server->async_read_some(boost::asio::buffer(buffer),
                                    [&](const boost::system::error_code& e, std::size_t n) {
                                        piece.set_value({e, std::string(buffer, n)});
                                    });
        });
        auto future = piece.get_future();
        ASSERT_EQ(std::future_status::ready, future.wait_for(5s));
        auto [e, text] = future.get();
        error = e;
        got += text;
    }
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(want, got);
}

// How a direct read ends with the connection: the player's close_notify reads as end of stream, a
// connection dropped without one as a truncated stream.
TEST_F(TlsSocketTest, DirectReadTellsACleanEndFromADroppedConnection) {
    const struct {
        const char* label;
        bool closeNotify;
        boost::system::error_code expected;
    } rows[] = {
        {"close_notify", true, boost::asio::error::eof},
        {"dropped", false, boost::asio::ssl::error::stream_truncated},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        connect();
        std::promise<boost::system::error_code> ended;
        char buffer[16];
        onServer([&] {
            server->async_read_some(boost::asio::buffer(buffer),
                                    [&](const boost::system::error_code& e, std::size_t) { ended.set_value(e); });
        });
        // The server's session tickets read first: a close over unread bytes would be a reset.
        std::this_thread::sleep_for(20ms);
        client->next_layer().non_blocking(true);
        boost::system::error_code ignored;
        client->read_some(boost::asio::buffer(buffer), ignored);
        if (row.closeNotify) {
            // Sends the close_notify; the wait for the answer ends at once on the non-blocking socket.
            client->shutdown(ignored);
        }
        client->next_layer().close();
        auto future = ended.get_future();
        ASSERT_EQ(std::future_status::ready, future.wait_for(5s));
        EXPECT_EQ(row.expected, future.get());
    }
}

// The close exchange of a stream in direct output: the close_notify goes out (behind what was kept), and
// the player reads the end of the stream after all the data.
TEST_F(TlsSocketTest, ShutdownSendsTheCloseNotifyAfterTheData) {
    connect();
    const std::string data = tlsPattern(200000);
    std::promise<boost::system::error_code> shut;
    onServer([&] {
        boost::system::error_code error;
        server->write_all_now(boost::asio::buffer(data), error);
        EXPECT_FALSE(error) << error.message();
        server->shutdown(boost::asio::socket_base::shutdown_send,
                         [&](const boost::system::error_code& e) { shut.set_value(e); });
    });
    boost::system::error_code error;
    const std::string received = readFromClient(data.size() + 1, error);
    EXPECT_EQ(boost::asio::error::eof, error) << error.message();
    EXPECT_TRUE(received == data);
    auto outcome = shut.get_future();
    ASSERT_EQ(std::future_status::ready, outcome.wait_for(5s));
    EXPECT_FALSE(outcome.get());
}

} // namespace
