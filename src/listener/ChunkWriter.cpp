// The listener's socket writes: the gathered plain send of a chunk straight out of the ring, the TLS
// copy (or the ring's bytes themselves) encrypted into records, and the shared checks and completion.

#include "listener/ChunkWriter.h"

#include "listener/SendPlanner.h"

#include <array>
#include <boost/asio/post.hpp>
#include <iostream>
#include <span>

namespace {

// A TLS chunk is copied out of the ring before it is encrypted: at most one record's worth of audio,
// with room for the metadata blocks that go out in the same write (the first one at its largest, 255
// units of 16 bytes and the length byte, and one byte for each later one).
constexpr std::size_t tlsCopyCapacity = static_cast<std::size_t>(SendPlan::tlsChunkSize) + 255 * 16 + 1 + 8;
// The copy of a chunk for a direct TLS output, which is encrypted before the pass returns: one per thread.
uint8_t* threadCopyBuffer() {
    thread_local const std::unique_ptr<uint8_t[]> buffer(new uint8_t[tlsCopyCapacity]);
    return buffer.get();
}

bool wouldBlock(const boost::system::error_code& error) {
    return error == boost::asio::error::would_block || error == boost::asio::error::try_again ||
           error == boost::asio::error::interrupted;
}

} // namespace

void ChunkWriter::write(const std::shared_ptr<Host>& host, StreamAudioBuffer::ReadLock ringLock) {
    if (socket.useTLS) {
        sendTLS(host, std::move(ringLock));
        return;
    }
    sendPlain(host, std::move(ringLock));
}

bool ChunkWriter::settleUnderLock(Host& host, const StreamAudioBuffer::ReadLock& held) {
    const ListenerSendState::PendingChunk& chunk = state.chunk();
    // Bytes of the chunk that the source has taken back since are no longer the stream: the chunk ends
    // where the source went back to (or where it got to), and the reader follows it there.
    if (const auto back = follower.reader().takenBackTo(held);
        back && *back < chunk.total + static_cast<uint64_t>(chunk.length)) {
        host.cutChunk(*back > chunk.total ? static_cast<int64_t>(*back - chunk.total) : 0);
    }
    const bool lost =
        follower.reader().getBuffer()->overwritten(held, chunk.total + static_cast<uint64_t>(chunk.sent));
    if (lost && chunk.sent < chunk.length) {
        host.cutChunk(chunk.sent);
    }
    return lost;
}

// ---- Plain

void ChunkWriter::sendPlain(const std::shared_ptr<Host>& host, StreamAudioBuffer::ReadLock ringLock) {
    boost::asio::ip::tcp::socket* tcp = socket.lowest_layer();
    if (tcp == nullptr) {
        ringLock.release();
        fail(*host, boost::system::error_code());
        return;
    }
    const ListenerSendState::PendingChunk& chunk = state.chunk();
    // The send runs under the ring's shared lock, so the source cannot overwrite these bytes while the
    // kernel copies them: what was checked intact is what goes out. The pass may hold it already.
    if (!ringLock.held()) {
        ringLock = follower.reader().getBuffer()->lockForReading();
    }
    if (!chunk.fromCopy) {
        // An unsent rest overwritten while the socket was full: the chunk ends with what went out (and a
        // metadata block under way).
        settleUnderLock(*host, ringLock);
    }
    // The rest of the send as one gather list: audio from the ring, the metadata blocks in place.
    std::array<boost::asio::const_buffer, 2 * ListenerSendState::maxBlocksPerSend + 1> pieces;
    std::size_t count = 0;
    state.forEachUnsentPiece([&](const uint8_t* bytes, std::size_t size) {
        pieces[count++] = boost::asio::const_buffer(bytes, size);
        return count < pieces.size();
    });
    boost::system::error_code error;
    std::size_t written = 0;
    if (count > 0) {
        written = tcp->write_some(std::span<const boost::asio::const_buffer>(pieces.data(), count), error);
    }
    if (!error && written == 0 && count > 0) {
        std::cerr << "Slow listener" << std::endl;
    }
    state.chunkPartSent(written);
    // Still under the lock, so the rest of a frame the player is now inside is copied intact.
    if (written > 0 && !chunk.fromCopy) {
        follower.keepFrameTail(ringLock, chunk.total + static_cast<uint64_t>(chunk.sent));
    }
    ringLock.release();
    if (error && !wouldBlock(error)) {
        fail(*host, error);
        return;
    }
    if (state.chunkHasRest()) {
        // The socket is full: wait until it takes more, then send the rest from where it stopped.
        awaitWritable(host, false);
        return;
    }
    complete(host);
}

// ---- TLS

void ChunkWriter::sendTLS(const std::shared_ptr<Host>& host, StreamAudioBuffer::ReadLock ringLock) {
    // A direct TLS output encrypts the whole copy before returning, so the copy can be this thread's.
    const bool direct = socket.direct_output();
    if (!direct && !copy) {
        copy = std::make_unique<uint8_t[]>(tlsCopyCapacity);
    }
    uint8_t* const out = direct ? threadCopyBuffer() : copy.get();
    const ListenerSendState::PendingChunk& chunk = state.chunk();
    if (chunk.fromCopy) {
        ringLock.release();
        copyLength = state.copyUnsentChunk(out);
    } else {
        if (!ringLock.held()) {
            ringLock = follower.reader().getBuffer()->lockForReading();
        }
        if (settleUnderLock(*host, ringLock)) {
            // Overtaken before the copy: the chunk is given back, and the next pass sees the lap.
        } else if (direct && chunk.blocks == 0 && chunk.length > chunk.sent) {
            // Audio alone, in one piece of the ring: encrypted from there, under the lock that keeps the
            // source from overwriting it, as a plain send goes out of the ring.
            copyLength = static_cast<std::size_t>(chunk.length - chunk.sent);
            boost::system::error_code error;
            socket.write_all_now(boost::asio::buffer(chunk.data + chunk.sent, copyLength), error);
            follower.keepFrameTail(ringLock, chunk.total + static_cast<uint64_t>(chunk.length));
            ringLock.release();
            afterEncrypt(host, error);
            return;
        } else {
            // The audio of the chunk with its metadata blocks in place, as the plain send gathers them.
            copyLength = state.copyUnsentChunk(out);
            follower.keepFrameTail(ringLock, chunk.total + static_cast<uint64_t>(chunk.length));
        }
        ringLock.release();
    }
    if (chunk.length == 0 && chunk.blocks == 0) {
        // Nothing of it is the stream any more: the next pass reads on from where the reader is now.
        state.writeEnded();
        host->chunkDropped();
        return;
    }
    if (!direct) {
        writeCopy(host, 0);
        return;
    }
    // The copy is encrypted and sent from here; records the socket did not take whole go out when it can.
    boost::system::error_code error;
    socket.write_all_now(boost::asio::buffer(out, copyLength), error);
    afterEncrypt(host, error);
}

void ChunkWriter::afterEncrypt(const std::shared_ptr<Host>& host, const boost::system::error_code& error) {
    if (error) {
        fail(*host, error);
        return;
    }
    if (socket.has_unsent()) {
        flushRecords(host);
        return;
    }
    complete(host);
}

void ChunkWriter::flushRecords(const std::shared_ptr<Host>& host) {
    // The chunk's write ends when the socket has taken its last record.
    boost::system::error_code error;
    socket.write_now(boost::asio::const_buffer(), error);
    if (error && !wouldBlock(error)) {
        fail(*host, error);
        return;
    }
    if (!socket.has_unsent()) {
        finish(*host);
        return;
    }
    awaitWritable(host, true);
}

void ChunkWriter::writeCopy(const std::shared_ptr<Host>& host, std::size_t done) {
    boost::asio::async_write(
        socket, boost::asio::buffer(copy.get() + done, copyLength - done),
        boost::asio::bind_executor(
            strand,
            bindHandlerMemory(handlerMemory,
                              [this, host, done](const boost::system::error_code& error, std::size_t bytes) {
                                  if (error == boost::asio::error::operation_aborted) {
                                      return;
                                  }
                                  if (error) {
                                      fail(*host, error);
                                      return;
                                  }
                                  if (done + bytes < copyLength) {
                                      // The stream took nothing more without failing; send the rest of the
                                      // copy rather than drop it.
                                      std::cerr << "Slow listener" << std::endl;
                                      writeCopy(host, done + bytes);
                                      return;
                                  }
                                  finish(*host);
                              })));
}

// ---- Shared

void ChunkWriter::finish(Host& host) {
    // The audio and every block of the chunk went out.
    state.chunkSentWhole();
    const ListenerSendState::PendingChunk& chunk = state.chunk();
    host.chunkWritten(static_cast<std::size_t>(chunk.length), chunk.waitsAfter);
}

void ChunkWriter::complete(const std::shared_ptr<Host>& host) {
    if (state.enterImmediate()) {
        // Completed at once: the next pass runs right here, no queued completion, no allocation. The depth
        // stays small: a pass sends everything available, so the next one mostly finds nothing and waits.
        finish(*host);
        state.leaveImmediate();
        return;
    }
    boost::asio::post(strand, bindHandlerMemory(handlerMemory, [this, host] { finish(*host); }));
}

void ChunkWriter::awaitWritable(const std::shared_ptr<Host>& host, bool records) {
    socket.lowest_layer()->async_wait(
        boost::asio::ip::tcp::socket::wait_write,
        boost::asio::bind_executor(
            strand,
            bindHandlerMemory(handlerMemory, [this, host, records](const boost::system::error_code& error) {
                if (error == boost::asio::error::operation_aborted) {
                    return;
                }
                if (error) {
                    fail(*host, error);
                    return;
                }
                if (closed) {
                    return;
                }
                if (records) {
                    flushRecords(host);
                } else {
                    sendPlain(host);
                }
            })));
}

void ChunkWriter::fail(Host& host, const boost::system::error_code& error) {
    state.writeEnded();
    host.chunkFailed(error);
}
