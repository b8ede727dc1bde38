// The process-wide pointer to the sources' observer.

#include "stream/SourceObserver.h"

#include <atomic>

namespace {

constinit std::atomic<SourceObserver*> observerInUse{nullptr};

} // namespace

SourceObserver* SourceObserver::current() { return observerInUse.load(); }

void SourceObserver::setCurrent(SourceObserver* observer) { observerInUse.store(observer); }
