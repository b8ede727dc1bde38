// HandlerMemory on its own, and as the allocator of a stream of socket operations on a loopback pair.
// This binary replaces the global operator new to count heap allocations.

#include "HandlerMemory.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace {
// Two checks share this count of operator new calls: single requests to a HandlerMemory, and a
// one-byte ping-pong between two Peer objects over TCP. In the ping-pong each completed operation
// starts the next, until the client reaches its limit and closes its socket. A callback copies the
// count at rounds 20 and 520, and the two copies must be equal. Only differences of the count are
// used, since the rest of the process allocates through the same operators.
std::atomic<std::size_t> heapAllocations{0};

// posix_memalign refuses an alignment smaller than a pointer, so a request for 4 is raised to 8 on
// a 64-bit platform. A size of 0 becomes 1 because operator new must return a non-null pointer,
// and a failure must be thrown as bad_alloc.
void* countedAllocation(std::size_t size, std::size_t alignment) {
    ++heapAllocations;
    void* pointer = nullptr;
    if (posix_memalign(&pointer, alignment < sizeof(void*) ? sizeof(void*) : alignment,
                       size == 0 ? 1 : size) != 0) {
        throw std::bad_alloc();
    }
    return pointer;
}
} // namespace

// The library's default array and nothrow forms call this one, so they are counted as well.
void* operator new(std::size_t size) {
    return countedAllocation(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return countedAllocation(size, static_cast<std::size_t>(alignment));
}
// Memory from posix_memalign is released with free. All four delete forms have to be replaced
// along with new, or pointers would reach a delete that does not match.
void operator delete(void* pointer) noexcept {
    std::free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
    std::free(pointer);
}
void operator delete(void* pointer, std::align_val_t) noexcept {
    std::free(pointer);
}
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept {
    std::free(pointer);
}

namespace {

using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// Tests the half-open range of the object's own bytes. Integers are compared because ordering
// pointers to unrelated objects with < gives no specified result.
bool insideBlock(const void* pointer, const HandlerMemory& memory) {
    auto address = reinterpret_cast<std::uintptr_t>(pointer);
    auto begin = reinterpret_cast<std::uintptr_t>(&memory);
    return address >= begin && address < begin + sizeof(HandlerMemory);
}

bool aligned16(const void* pointer) {
    return reinterpret_cast<std::uintptr_t>(pointer) % 16 == 0;
}

TEST(HandlerMemoryTest, BlockServesOneRequestBelowItsSizeAndTheRestGoesToTheHeap) {
    struct Row {
        const char* label;
        std::size_t size;
        bool blockTaken;
        bool expectBlock;
    };
    const Row rows[] = {
        {"1 byte while free", 1, false, true},         {"2047 bytes while free", 2047, false, true},
        {"2048 bytes while free", 2048, false, false}, {"1 MiB while free", 1u << 20, false, false},
        {"16 bytes while taken", 16, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        HandlerMemory memory;
        void* holder = row.blockTaken ? memory.allocate(16) : nullptr;
        // Read after the holder has its memory, so only the request under test is counted.
        std::size_t heapBefore = heapAllocations.load();
        void* pointer = memory.allocate(row.size);

        ASSERT_NE(nullptr, pointer);
        EXPECT_EQ(row.expectBlock, insideBlock(pointer, memory));
        EXPECT_EQ(row.expectBlock ? 0u : 1u, heapAllocations.load() - heapBefore);
        EXPECT_TRUE(aligned16(pointer));
        // deallocate receives block and heap pointers alike and has to tell them apart. With the
        // block taken, the heap pointer goes back first.
        memory.deallocate(pointer);
        if (holder != nullptr) {
            memory.deallocate(holder);
        }

        // Releasing the block makes it available again.
        void* again = memory.allocate(2047);
        EXPECT_TRUE(insideBlock(again, memory));
        memory.deallocate(again);
    }
}

// One side of a ping-pong: at most one operation in flight, each handler bound to the side's strand and
// HandlerMemory.
struct Peer {
    Peer(boost::asio::io_context& io, tcp::socket& socket, bool serves)
        : socket(socket), strand(io), serves(serves) {}

    // bind_executor passes on the allocator associated with the handler it wraps, so Asio finds
    // the HandlerMemory through the strand wrapper.
    template <typename Handler> auto bound(Handler handler) {
        return boost::asio::bind_executor(strand, bindHandlerMemory(memory, handler));
    }

    void send() {
        boost::asio::async_write(socket, boost::asio::buffer(&byte, 1),
                                 bound([this](const boost::system::error_code& ec, std::size_t) {
                                     if (!ec) {
                                         // Asio frees an operation's memory before it calls the
                                         // handler, so the read started here can use the block the
                                         // write has just left.
                                         receive();
                                     }
                                 }));
    }

    void receive() {
        boost::asio::async_read(socket, boost::asio::buffer(&byte, 1),
                                bound([this](const boost::system::error_code& ec, std::size_t) {
                                    if (ec) {
                                        return;
                                    }
                                    ++rounds;
                                    if (onRound) {
                                        onRound(rounds);
                                    }
                                    // The server answers every byte. The client sends once from
                                    // the test and again after rounds 1 to 519, which makes 520
                                    // sends for a limit of 520.
                                    if (serves || rounds < limit) {
                                        send();
                                    } else {
                                        // The server's pending read then ends with end of file.
                                        socket.close();
                                    }
                                }));
    }

    tcp::socket& socket;
    boost::asio::io_context::strand strand;
    HandlerMemory memory;
    bool serves;
    char byte = 'p';
    int rounds = 0;
    int limit = 0;
    void (*onRound)(int) = nullptr;
};

// Kept at namespace scope because onRound is a plain function pointer, and only a lambda without
// captures converts to it.
std::size_t heapAtWarmUp = 0;
std::size_t heapAtEnd = 0;
constexpr int warmUpRounds = 20;
constexpr int totalRounds = 520;

TEST(HandlerMemoryTest, SteadyStreamOfBoundSocketOperationsAllocatesNothingAfterWarmUp) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket clientSocket(io);
    tcp::socket serverSocket(io);
    clientSocket.connect(acceptor.local_endpoint());
    acceptor.accept(serverSocket);

    Peer client(io, clientSocket, false);
    Peer server(io, serverSocket, true);
    client.limit = totalRounds;
    client.onRound = [](int round) {
        if (round == warmUpRounds) {
            heapAtWarmUp = heapAllocations.load();
        } else if (round == totalRounds) {
            heapAtEnd = heapAllocations.load();
        }
    };

    server.receive();
    // The pending read's record sits in the server's block, so a second request goes to the heap.
    void* second = server.memory.allocate(16);
    EXPECT_FALSE(insideBlock(second, server.memory));
    server.memory.deallocate(second);

    client.send();
    // Returns early once no work is left; the time limit turns a stalled exchange into a failure
    // below instead of a hang.
    io.run_for(30s);

    // Checked first because heapAtEnd is only written when the client reaches the last round.
    ASSERT_EQ(totalRounds, client.rounds);
    EXPECT_EQ(0u, heapAtEnd - heapAtWarmUp);
}

} // namespace
