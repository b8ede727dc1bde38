#pragma once

// The interfaces through which a source reaches metadata subscribers and hands them on when it
// leaves, without knowing the listener layer.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class HTTPSourceSession;

// A metadata subscriber as its source sees it: the key it is held by and the events it is sent. The
// listener layer's event sessions implement it.
class MetadataSubscriber {
  public:
    virtual ~MetadataSubscriber() = default;

    // The key of this subscriber in its source's map.
    virtual uint64_t getSubscriberId() const = 0;
    // Queues an event text, made once and shared by every subscriber it goes to; never blocks.
    virtual void sendMetadata(std::shared_ptr<const std::string> event) = 0;
};

// Where a leaving source hands its metadata subscribers, and where the mount's next source takes them
// from. The listener layer keeps the waiting subscribers and sets the one hand-over the process uses; a
// source sees only this interface.
class MetadataSubscriberHandOver {
  public:
    virtual ~MetadataSubscriberHandOver() = default;

    // The mount's source has gone: its subscribers wait for the next one.
    virtual void sourceLeft(const std::string& mount,
                            const std::vector<std::shared_ptr<MetadataSubscriber>>& subscribers) = 0;
    // A source is live on the mount: the waiting subscribers become its subscribers.
    virtual void adopt(const std::shared_ptr<HTTPSourceSession>& source) = 0;

    // The process's hand-over; null until one is set.
    static MetadataSubscriberHandOver* current();
    static void setCurrent(MetadataSubscriberHandOver* handOver);
};
