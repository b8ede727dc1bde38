#pragma once

// Text buffers kept per thread for the connections it runs: a connection takes one for its heads and one
// for its request line when it is made and gives them back when it goes, so that a new connection writes
// into room an earlier one left instead of allocating its own.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tavl {

// Buffers with more room than this (a large page's body) are freed rather than kept, and a thread keeps
// at most spareBufferCount of them.
inline constexpr std::size_t spareBufferRoom = 16 * 1024;
inline constexpr std::size_t spareBufferCount = 64;

// Set when this thread's buffers have gone at its end, so that a connection freed later (as the I/O
// context goes) frees its buffers itself.
inline thread_local bool spareBuffersGone = false;

struct SpareBuffers {
    SpareBuffers() { buffers.reserve(spareBufferCount); }
    SpareBuffers(const SpareBuffers&) = delete;
    SpareBuffers& operator=(const SpareBuffers&) = delete;
    ~SpareBuffers() { spareBuffersGone = true; }
    std::vector<std::string> buffers;
};

inline std::vector<std::string>& spareBuffersOfThisThread() {
    thread_local SpareBuffers spare;
    return spare.buffers;
}

// An empty buffer, with the room of one given back on this thread when there is one.
inline std::string takeSpareBuffer() {
    if (spareBuffersGone) {
        return {};
    }
    auto& spare = spareBuffersOfThisThread();
    if (spare.empty()) {
        return {};
    }
    std::string buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
}

// Keeps the buffer's room for a later takeSpareBuffer() on this thread; its text is dropped.
inline void giveBackBuffer(std::string&& buffer) {
    const std::size_t room = buffer.capacity();
    if (spareBuffersGone || room <= std::string().capacity() || room > spareBufferRoom) {
        return;
    }
    auto& spare = spareBuffersOfThisThread();
    if (spare.size() >= spareBufferCount) {
        return;
    }
    buffer.clear();
    spare.push_back(std::move(buffer));
}

} // namespace tavl
