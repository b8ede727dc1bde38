#pragma once

// The request-body bytes that all connections of the process may hold at once. A body reserves its
// declared length before its first byte is read and gives it back when it is dropped, so a crowd of
// large bodies cannot take more memory than the budget, whatever their number.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class BodyBudget {
public:
    // 64 MiB: six bodies of the largest size (10 MiB) read at once.
    static constexpr uint64_t processLimit = 64ULL << 20;

    explicit BodyBudget(uint64_t limit) : limit(limit) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // The budget every request handler of the process shares.
    static BodyBudget& process();

    // Takes bytes from the budget; false, taking nothing, when they do not fit.
    bool tryReserve(uint64_t bytes);
    void release(uint64_t bytes);
    uint64_t reserved() const { return inUse.load(); }

private:
    const uint64_t limit;
    std::atomic<uint64_t> inUse{0};
};

// A body being read and its share of a budget, given back when the body is destroyed.
class ReservedBody {
public:
    // Nothing when the length does not fit into the budget.
    static std::shared_ptr<ReservedBody> reserve(BodyBudget& budget, uint64_t length);

    // For reserve: the share is already taken from the budget.
    ReservedBody(BodyBudget& budget, uint64_t length);
    ~ReservedBody();
    ReservedBody(const ReservedBody&) = delete;
    ReservedBody& operator=(const ReservedBody&) = delete;

    const uint64_t length;
    // Capacity for the whole length is taken at once; memory is touched only as bytes arrive.
    std::string bytes;

private:
    BodyBudget& budget;
};
