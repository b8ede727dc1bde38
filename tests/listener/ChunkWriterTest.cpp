// The chunk writer on a loopback socket, without a session: the wire layout of a chunk with its metadata
// blocks, the rest of a chunk that a full socket held back, the end of a chunk whose unsent rest the
// source overwrote meanwhile, and a player that reset.

#include "listener/ChunkWriter.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// What the writer told its session, and the session's part of a cut (the send state follows it).
struct RecordingHost final : ChunkWriter::Host {
    explicit RecordingHost(ListenerSendState& state) : state(state) {}
    void cutChunk(int64_t length) override {
        cuts.push_back(length);
        state.cutChunk(length);
    }
    void chunkWritten(std::size_t bytes, bool thenWait) override {
        written.push_back(bytes);
        waited = thenWait;
    }
    void chunkDropped() override { ++dropped; }
    void chunkFailed(const boost::system::error_code& error) override { failure = error; }

    ListenerSendState& state;
    std::vector<int64_t> cuts;
    std::vector<std::size_t> written;
    bool waited = false;
    int dropped = 0;
    boost::system::error_code failure;
};

// A plain listener socket over loopback whose player the test reads, a ring of 64 KiB, and the writer of
// one chunk at a time from the ring's oldest byte.
class ChunkWriterTest : public ::testing::Test {
  protected:
    static constexpr int64_t ringSize = 65536;

    // playerBuffer: the player's receive buffer and the server's send buffer, 0 for the system's.
    void connect(int smallBuffers = 0) {
        tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        player.open(tcp::v4());
        if (smallBuffers > 0) {
            player.set_option(boost::asio::socket_base::receive_buffer_size(smallBuffers));
        }
        player.connect(acceptor.local_endpoint());
        tcp::socket accepted(io);
        acceptor.accept(accepted);
        if (smallBuffers > 0) {
            accepted.set_option(boost::asio::socket_base::send_buffer_size(smallBuffers));
        }
        accepted.non_blocking(true);
        player.non_blocking(true);
        socket = std::make_unique<tls_socket_t>(std::move(accepted), nullptr, false);
        writer = std::make_unique<ChunkWriter>(*socket, strand, state, follower, closed);
    }

    // Audio bytes that name their place: byte i of the stream is 'a' + i % 26.
    static std::string audio(uint64_t from, int64_t length) {
        std::string out;
        for (int64_t i = 0; i < length; ++i) {
            out += static_cast<char>('a' + (from + static_cast<uint64_t>(i)) % 26);
        }
        return out;
    }
    void feed(int64_t length) {
        const std::string bytes = audio(ring->totalWritten.load(), length);
        ring->write(reinterpret_cast<const uint8_t*>(bytes.data()), length);
    }

    // Begins a chunk of length bytes at the reader's place, with blocks every metaInt bytes from countdown
    // on, and hands it to the writer.
    int writeChunk(int64_t length, int64_t countdown = 0, uint64_t metaInt = 0, bool waitsAfter = false) {
        const uint8_t* data = nullptr;
        int64_t contiguous = 0;
        {
            const StreamAudioBuffer::ReadLock held(*ring);
            ring->getReadWindow(held, reader.getReadPosition(), data, contiguous);
        }
        EXPECT_GE(contiguous, length);
        state.setBytesUntilMetadataForTest(countdown);
        const int blocks =
            state.beginChunk(data, length, reader.getReadTotal(), false, false, waitsAfter, metaInt);
        if (blocks > 0) {
            state.setFirstBlock(reinterpret_cast<const uint8_t*>(firstBlock.data()), firstBlock.size());
        }
        reader.advance(length);
        state.beginWrite();
        writer->write(host);
        return blocks;
    }

    // Runs the writer's handlers and reads what the player got (unless reading is false), until done() or
    // the limit.
    template <typename Done>
    bool runUntil(Done done, bool reading = true, std::chrono::milliseconds limit = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.poll();
            if (reading) {
                readSome();
            }
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    void readSome() {
        char buffer[65536];
        boost::system::error_code error;
        const std::size_t n = player.read_some(boost::asio::buffer(buffer), error);
        if (!error) {
            received.append(buffer, n);
        }
    }

    boost::asio::io_context io;
    boost::asio::io_context::strand strand{io};
    tcp::socket player{io};
    std::unique_ptr<tls_socket_t> socket;
    std::shared_ptr<StreamAudioBuffer> ring = std::make_shared<StreamAudioBuffer>(ringSize);
    RingFollower follower{ring};
    StreamAudioBufferReader& reader = follower.reader();
    ListenerSendState state;
    std::atomic<bool> closed{false};
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>(state);
    std::unique_ptr<ChunkWriter> writer;
    // Block 0 of a chunk; later blocks are the single zero byte that repeats its text.
    std::string firstBlock = std::string(1, '\x01') + "StreamTitle='';" + std::string(1, '\0');
    std::string received;
};

TEST_F(ChunkWriterTest, PlainChunkGoesOutWithItsBlocksInPlace) {
    const struct {
        const char* label;
        int64_t length;
        int64_t countdown;
        uint64_t metaInt;
        std::vector<int64_t> blockOffsets;
    } rows[] = {
        {"no blocks", 3000, 0, 0, {}},
        {"a block at the start of the send", 3000, 0, 1000, {0, 1000, 2000, 3000}},
        {"blocks inside the send", 3000, 700, 1000, {700, 1700, 2700}},
        {"a block at the end of the send", 3000, 3000, 1000, {3000}},
    };
    connect();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        received.clear();
        host->written.clear();
        const uint64_t from = reader.getReadTotal();
        feed(row.length);
        const int blocks = writeChunk(row.length, row.countdown, row.metaInt, true);
        ASSERT_EQ(static_cast<int>(row.blockOffsets.size()), blocks);

        std::string wire;
        const std::string sent = audio(from, row.length);
        int64_t at = 0;
        for (std::size_t k = 0; k < row.blockOffsets.size(); ++k) {
            wire +=
                sent.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(row.blockOffsets[k] - at));
            wire += k == 0 ? firstBlock : std::string(1, '\0');
            at = row.blockOffsets[k];
        }
        wire += sent.substr(static_cast<std::size_t>(at));
        ASSERT_TRUE(runUntil([&] { return received.size() >= wire.size() && !host->written.empty(); }));
        EXPECT_EQ(wire, received);
        EXPECT_EQ((std::vector<std::size_t>{static_cast<std::size_t>(row.length)}), host->written);
        EXPECT_TRUE(host->waited);
        EXPECT_TRUE(host->cuts.empty());
    }
}

TEST_F(ChunkWriterTest, FrameThePlayerIsInIsKeptAfterTheChunk) {
    // MPEG-1 layer III frames at 128 kbit/s (417 bytes); a chunk that ends 100 bytes into the second.
    constexpr int64_t frameLength = 417;
    std::string frames;
    for (int k = 0; k < 3; ++k) {
        std::string frame(frameLength, static_cast<char>('a' + k));
        frame.replace(0, 4, "\xFF\xFB\x90\xC4");
        frames += frame;
    }
    ring->write(reinterpret_cast<const uint8_t*>(frames.data()), static_cast<int64_t>(frames.size()));
    const std::string mpeg = "audio/mpeg";
    ASSERT_EQ(SyncType::MPEGAudio, follower.syncToFormat(&mpeg, 128));
    connect();
    writeChunk(frameLength + 100);
    ASSERT_TRUE(runUntil([&] { return !host->written.empty(); }));

    // Looked for after the chunk's end, under the ring's lock: the rest of the second frame is copied.
    const FrameTailKeeper::FrameTail& tail = follower.frame();
    EXPECT_EQ(static_cast<uint64_t>(frameLength), tail.frameStart);
    EXPECT_EQ(static_cast<uint64_t>(frameLength + 100), tail.start);
    EXPECT_EQ(frames.substr(frameLength + 100, frameLength - 100),
              std::string(tail.bytes.begin(), tail.bytes.end()));
}

TEST_F(ChunkWriterTest, FullSocketSendsTheRestOnceThePlayerReads) {
    connect(4096);
    feed(60000);
    writeChunk(60000, 1000, 16000);
    // The player reads nothing: the socket fills and the chunk waits.
    runUntil([] { return false; }, false, 300ms);
    ASSERT_TRUE(host->written.empty());
    ASSERT_TRUE(state.chunkHasRest());
    ASSERT_TRUE(runUntil([&] { return !host->written.empty(); }));
    runUntil([&] { return received.size() >= 60000 + firstBlock.size() + 3; });
    EXPECT_EQ((std::vector<std::size_t>{60000}), host->written);
    EXPECT_EQ(60000 + firstBlock.size() + 3, received.size());
    EXPECT_EQ(audio(0, 1000), received.substr(0, 1000));
    EXPECT_EQ(firstBlock, received.substr(1000, firstBlock.size()));
}

// The rest of a chunk that the source overwrote while the socket was full never goes out: the chunk ends
// with what the socket took.
TEST_F(ChunkWriterTest, RestOverwrittenWhileTheSocketIsFullEndsTheChunk) {
    connect(4096);
    feed(60000);
    writeChunk(60000);
    runUntil([] { return false; }, false, 300ms);
    ASSERT_TRUE(state.chunkHasRest());
    const int64_t taken = state.chunk().sent;
    ASSERT_GT(taken, 0);
    // More than a ring past the chunk's unsent rest.
    feed(40000);
    feed(40000);
    ASSERT_TRUE(runUntil([&] { return !host->written.empty(); }));
    runUntil([&] { return received.size() >= static_cast<std::size_t>(taken); });
    EXPECT_EQ((std::vector<int64_t>{taken}), host->cuts);
    EXPECT_EQ((std::vector<std::size_t>{static_cast<std::size_t>(taken)}), host->written);
    EXPECT_EQ(audio(0, taken), received);
}

TEST_F(ChunkWriterTest, ResetPlayerFailsTheWriteAndEndsIt) {
    connect(4096);
    player.set_option(boost::asio::socket_base::linger(true, 0));
    player.close();
    feed(60000);
    writeChunk(60000);
    ASSERT_TRUE(runUntil([&] { return host->failure.failed(); }, false));
    EXPECT_FALSE(state.writePending());
    EXPECT_TRUE(host->written.empty());
}

} // namespace
