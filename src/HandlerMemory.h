#pragma once

// In-object memory for the completion handlers of one owner's asynchronous operations, so that a steady
// stream of socket operations does not touch the heap. Owned by the object whose handlers use it and
// used only from that object's strand.

#include <cstddef>
#include <new>
#include <utility>

#include <boost/asio/bind_allocator.hpp>

// The block size is what the owner's largest operation record needs; a request the block cannot serve
// goes to the heap.
template <std::size_t BlockSize> class BasicHandlerMemory {
public:
    static constexpr std::size_t blockSize = BlockSize;

    BasicHandlerMemory() = default;
    BasicHandlerMemory(const BasicHandlerMemory&) = delete;
    BasicHandlerMemory& operator=(const BasicHandlerMemory&) = delete;

    // The block when it is free and the request is smaller than it; otherwise 16-byte aligned heap
    // memory. Throws std::bad_alloc when the heap is exhausted, never returns null.
    void* allocate(std::size_t size) {
        if (!inUse && size < blockSize) {
            inUse = true;
            return storage;
        }
        return ::operator new (size, std::align_val_t{16});
    }

    void deallocate(void* pointer) noexcept {
        if (pointer == storage) {
            inUse = false;
        } else {
            ::operator delete (pointer, std::align_val_t{16});
        }
    }

private:
    alignas(16) unsigned char storage[blockSize];
    bool inUse = false;
};

using HandlerMemory = BasicHandlerMemory<2048>;

// The allocator that the I/O library sees as the associated allocator of a handler: every record it
// makes for that handler comes from the owner's HandlerMemory.
template <typename T, typename Memory = HandlerMemory> class HandlerAllocator {
public:
    using value_type = T;

    explicit HandlerAllocator(Memory& memory) noexcept : memory(&memory) {}

    template <typename U>
    HandlerAllocator(const HandlerAllocator<U, Memory>& other) noexcept : memory(other.memory) {}

    T* allocate(std::size_t n) const { return static_cast<T*>(memory->allocate(sizeof(T) * n)); }

    void deallocate(T* pointer, std::size_t /*n*/) const noexcept { memory->deallocate(pointer); }

    template <typename U> bool operator==(const HandlerAllocator<U, Memory>& other) const noexcept {
        return memory == other.memory;
    }

private:
    template <typename, typename> friend class HandlerAllocator;

    Memory* memory;
};

// Gives a completion handler the owner's HandlerMemory as its associated allocator. The handler's
// associated executor (the owner's strand, bound before or after) is kept.
template <std::size_t BlockSize, typename Handler>
auto bindHandlerMemory(BasicHandlerMemory<BlockSize>& memory, Handler&& handler) {
    return boost::asio::bind_allocator(HandlerAllocator<char, BasicHandlerMemory<BlockSize>>(memory),
                                       std::forward<Handler>(handler));
}
