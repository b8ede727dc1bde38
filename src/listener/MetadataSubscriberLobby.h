#pragma once

// Where metadata subscribers wait while their mount has no source, so that a reconnecting encoder
// finds them again.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stream/MetadataSubscriberHandOver.h"
#include "Timings.h"

class HTTPSSEMetadataSession;
class HTTPSourceSession;

// Metadata subscribers of mounts whose source is away, by mount, with the time each mount's source left.
// A subscriber waits here, its keepalives going on, until the mount's next source adopts it, or is closed
// once the mount has been without a source for the away limit. One per process, guarded by its mutex;
// it only posts to subscribers while holding it, so what it posts reaches each one in order.
class MetadataSubscriberLobby : public MetadataSubscriberHandOver {
  public:
    static MetadataSubscriberLobby& instance();

    // The mount's source has gone: its subscribers wait for the next one.
    void sourceLeft(const std::string& mount,
                    const std::vector<std::shared_ptr<MetadataSubscriber>>& subscribers) override;
    // Whether a new subscription to a mount without a source may wait: the mount is configured, or its
    // source left within the away limit.
    bool canWait(const std::string& mount, bool configured);
    // A new subscription waits for the mount's source (from its arrival, for a mount never live since).
    void wait(const std::string& mount, const std::shared_ptr<HTTPSSEMetadataSession>& subscriber);
    // A source is live on the mount: the waiting subscribers become its subscribers.
    void adopt(const std::shared_ptr<HTTPSourceSession>& source) override;
    // A subscriber that closed leaves; nothing when it does not wait here.
    void remove(uint64_t subscriberId);
    // Lets every waiting subscriber go (the server is being torn down).
    void clear();

    std::size_t waitingCountForTest(const std::string& mount);

  private:
    struct Mount {
        std::chrono::steady_clock::time_point awaySince;
        std::map<uint64_t, std::shared_ptr<HTTPSSEMetadataSession>> subscribers;
    };
    // Mounts whose source left longer ago than the limit and that hold nobody are forgotten.
    void forgetOld(std::chrono::steady_clock::time_point now);
    void park(Mount& mount, const std::shared_ptr<HTTPSSEMetadataSession>& subscriber);
    // Read at each use: the lobby is made before the process sets its timers.
    static std::chrono::steady_clock::duration awayLimit() { return tavl::timings().subscriberAway; }

    std::mutex mutex;
    std::map<std::string, Mount> mounts;
};
