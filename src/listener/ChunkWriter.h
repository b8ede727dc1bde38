#pragma once

// The writes of a listener's send loop to its socket: the chunk of ring audio with its metadata blocks
// (a gathered send on a plain socket, encrypted records on a TLS one) and the whole buffers that go out
// alone (metadata blocks, Ogg header pages).

#include "HandlerMemory.h"
#include "client/tls_socket.h"
#include "listener/ListenerSendState.h"
#include "listener/RingFollower.h"
#include "stream/StreamAudioBuffer.h"

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

// Writes the chunk that the send state holds to its session's socket, one write at a time, and tells the
// session through its Host when it went out, failed or came to nothing. Both sides check the chunk under
// the ring's shared lock first (see settleUnderLock) and have the session's RingFollower keep the rest of
// the frame the player is inside after the send. A plain member of its HTTPListenerSession, used only on the
// session's strand; the session outlives it, and every handler holds the session through the Host pointer it
// was given.
class ChunkWriter {
  public:
    // What the writer needs of its session. Each call runs on the session's strand.
    class Host {
      public:
        // Ends the chunk after its first length audio bytes; the reader and the stored block text follow.
        virtual void cutChunk(int64_t length) = 0;
        // The chunk went out whole: bytes of audio; thenWait: the next pass waits for the poll.
        virtual void chunkWritten(std::size_t bytes, bool thenWait) = 0;
        // Nothing of the chunk is the stream any more; the write has ended.
        virtual void chunkDropped() = 0;
        // The write failed (an empty error: the session has no connection); the write has ended.
        virtual void chunkFailed(const boost::system::error_code& error) = 0;

      protected:
        ~Host() = default;
    };

    // The session's parts the writer works on; all outlive it.
    ChunkWriter(tls_socket_t& socket, boost::asio::io_context::strand& strand, ListenerSendState& state,
                RingFollower& follower, const std::atomic<bool>& closed)
        : socket(socket), strand(strand), state(state), follower(follower), closed(closed) {}

    // Writes the chunk begun in the send state (its write begun too). ringLock: the ring's shared lock when
    // the pass holds it already; it is released before anything else runs.
    void write(const std::shared_ptr<Host>& host, StreamAudioBuffer::ReadLock ringLock = {});

    // One write of a whole buffer, which lives until the completion (held by the owner, or by keep).
    // The completion runs on the strand as ((*owner).*completion)(error, bytes).
    template <typename Owner>
    void writeWhole(std::shared_ptr<Owner> owner, const boost::asio::const_buffer& buffer,
                    void (Owner::*completion)(const boost::system::error_code&, std::size_t),
                    std::shared_ptr<const void> keep = nullptr) {
        boost::asio::async_write(
            socket, buffer,
            boost::asio::bind_executor(
                strand, bindHandlerMemory(handlerMemory,
                                          [owner = std::move(owner), completion, keep = std::move(keep)](
                                              const boost::system::error_code& error, std::size_t bytes) {
                                              ((*owner).*completion)(error, bytes);
                                          })));
    }

  private:
    // Plain socket: the chunk's rest as one gathered send, under the ring's lock; a full socket is waited
    // for and the rest sent from where it stopped.
    void sendPlain(const std::shared_ptr<Host>& host, StreamAudioBuffer::ReadLock ringLock = {});
    // TLS: the chunk is copied with its blocks and encrypted, or encrypted straight from the ring under its
    // lock when it is ring audio without blocks.
    void sendTLS(const std::shared_ptr<Host>& host, StreamAudioBuffer::ReadLock ringLock);
    // After a direct TLS output encrypted the chunk: completes it, or sends the records the socket did not
    // take whole.
    void afterEncrypt(const std::shared_ptr<Host>& host, const boost::system::error_code& error);
    // Completes the chunk once the socket has taken its last record, waiting for it as needed.
    void flushRecords(const std::shared_ptr<Host>& host);
    // A TLS stream without direct output: the write of the copy from its byte done on.
    void writeCopy(const std::shared_ptr<Host>& host, std::size_t done);

    // Under the ring's lock: a ring chunk ends where the source took bytes of it back, and with what went
    // out when its unsent rest was overwritten (the next pass finishes the frame from its copy and
    // resyncs). True when the rest was overwritten.
    bool settleUnderLock(Host& host, const StreamAudioBuffer::ReadLock& held);
    // The chunk went out whole: its completion runs now when the chain is shallow, else posted (complete),
    // or at once (finish).
    void complete(const std::shared_ptr<Host>& host);
    void finish(Host& host);
    // Waits until the socket takes more, then sends the rest (records: the TLS records still held).
    void awaitWritable(const std::shared_ptr<Host>& host, bool records);
    void fail(Host& host, const boost::system::error_code& error);

    tls_socket_t& socket;
    boost::asio::io_context::strand& strand;
    ListenerSendState& state;
    RingFollower& follower;
    const std::atomic<bool>& closed;
    // A TLS stream without direct output keeps its copy until the write completes; made on first use.
    std::unique_ptr<uint8_t[]> copy;
    // The bytes of the TLS copy under way: the chunk's audio with its metadata blocks in place.
    std::size_t copyLength = 0;
    // Records of the send loop's operations (socket waits and writes, posted completions): the largest,
    // a write through TLS, takes a little over 400 bytes.
    static constexpr std::size_t handlerBlockSize = 512;
    BasicHandlerMemory<handlerBlockSize> handlerMemory;
};
