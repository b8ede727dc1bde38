#pragma once

// In-object memory for the completion handlers of one owner's asynchronous operations, so that a steady
// stream of socket operations does not touch the heap. Owned by the object whose handlers use it and
// used only from that object's strand.

#include <cstddef>
#include <new>
#include <utility>

#include <boost/asio/bind_allocator.hpp>

class HandlerMemory {
public:
    static constexpr std::size_t blockSize = 2048;

    HandlerMemory() = default;
    HandlerMemory(const HandlerMemory&) = delete;
    HandlerMemory& operator=(const HandlerMemory&) = delete;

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

// The allocator that the I/O library sees as the associated allocator of a handler: every record it
// makes for that handler comes from the owner's HandlerMemory.
template <typename T> class HandlerAllocator {
public:
    using value_type = T;

    explicit HandlerAllocator(HandlerMemory& memory) noexcept : memory(&memory) {}

    template <typename U>
    HandlerAllocator(const HandlerAllocator<U>& other) noexcept : memory(other.memory) {}

    T* allocate(std::size_t n) const { return static_cast<T*>(memory->allocate(sizeof(T) * n)); }

    void deallocate(T* pointer, std::size_t /*n*/) const noexcept { memory->deallocate(pointer); }

    template <typename U> bool operator==(const HandlerAllocator<U>& other) const noexcept {
        return memory == other.memory;
    }

private:
    template <typename> friend class HandlerAllocator;

    HandlerMemory* memory;
};

// Gives a completion handler the owner's HandlerMemory as its associated allocator. The handler's
// associated executor (the owner's strand, bound before or after) is kept.
template <typename Handler> auto bindHandlerMemory(HandlerMemory& memory, Handler&& handler) {
    return boost::asio::bind_allocator(HandlerAllocator<char>(memory), std::forward<Handler>(handler));
}
