// The process-wide budget of request-body bytes and the reservation a body holds against it.

#include "routing/BodyBudget.h"

BodyBudget& BodyBudget::process() {
    static BodyBudget budget(processLimit);
    return budget;
}

bool BodyBudget::tryReserve(uint64_t bytes) {
    uint64_t current = inUse.load();
    // A failed exchange reloads the current total, so each retry tests the limit again.
    do {
        // Testing bytes against the limit first keeps the subtraction from wrapping. With 60 of 64
        // MiB in use, 5 more are refused, since 60 > 59.
        if (bytes > limit || current > limit - bytes) {
            return false;
        }
    } while (!inUse.compare_exchange_weak(current, current + bytes));
    return true;
}

void BodyBudget::release(uint64_t bytes) {
    inUse.fetch_sub(bytes);
}

std::shared_ptr<ReservedBody> ReservedBody::reserve(BodyBudget& budget, uint64_t length) {
    if (!budget.tryReserve(length)) {
        return nullptr;
    }
    // If the body's allocation throws, no destructor runs for it, so the share must be returned
    // here.
    try {
        return std::make_shared<ReservedBody>(budget, length);
    } catch (...) {
        budget.release(length);
        throw;
    }
}

ReservedBody::ReservedBody(BodyBudget& budgetIn, uint64_t lengthIn) : length(lengthIn), budget(budgetIn) {
    bytes.reserve(static_cast<std::size_t>(length));
}

ReservedBody::~ReservedBody() {
    budget.release(length);
}
