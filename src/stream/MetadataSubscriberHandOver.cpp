// The process-wide pointer to the metadata subscribers' hand-over.

#include "stream/MetadataSubscriberHandOver.h"

#include <atomic>

namespace {

constinit std::atomic<MetadataSubscriberHandOver*> handOverInUse{nullptr};

} // namespace

MetadataSubscriberHandOver* MetadataSubscriberHandOver::current() { return handOverInUse.load(); }

void MetadataSubscriberHandOver::setCurrent(MetadataSubscriberHandOver* handOver) { handOverInUse.store(handOver); }
