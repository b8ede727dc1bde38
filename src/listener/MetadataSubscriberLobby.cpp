// Metadata subscribers waiting for their mount's next source.

#include "listener/MetadataSubscriberLobby.h"

#include "listener/HTTPSSEMetadataSession.h"
#include "stream/HTTPSourceSession.h"

MetadataSubscriberLobby& MetadataSubscriberLobby::instance() {
    static MetadataSubscriberLobby lobby;
    return lobby;
}

namespace {

// Sources hand their subscribers to the lobby from the start, before anything else asks for it.
const bool lobbyIsTheHandOver = [] {
    // Runs during static initialisation and creates the lobby on the way; the bool exists only to
    // give the call a place to run.
    MetadataSubscriberHandOver::setCurrent(&MetadataSubscriberLobby::instance());
    return true;
}();

} // namespace

// The caller holds the mutex, which is not recursive, so this must not lock it.
void MetadataSubscriberLobby::forgetOld(std::chrono::steady_clock::time_point now) {
    for (auto it = mounts.begin(); it != mounts.end();) {
        // A mount that still holds subscribers stays, however old. Once remove has emptied it, a
        // later call drops it.
        if (it->second.subscribers.empty() && now - it->second.awaySince >= awayLimit()) {
            it = mounts.erase(it);
        } else {
            ++it;
        }
    }
}

// Called with the mutex held. The deadline counts from the source's departure, not from the
// subscriber's arrival: one who comes 20 seconds after the source left has 20 seconds less to
// wait.
void MetadataSubscriberLobby::park(Mount& mount, const std::shared_ptr<HTTPSSEMetadataSession>& subscriber) {
    mount.subscribers[subscriber->getSubscriberId()] = subscriber;
    subscriber->waitForSource(mount.awaySince + awayLimit());
}

void MetadataSubscriberLobby::sourceLeft(const std::string& mount,
                                         const std::vector<std::shared_ptr<MetadataSubscriber>>& subscribers) {
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    forgetOld(now);
    Mount& entry = mounts[mount];
    // A source that leaves again starts the count afresh, whoever still waits from before.
    entry.awaySince = now;
    // Each waiting subscriber was given its deadline when it was parked, so changing awaySince
    // alone would not extend it.
    for (const auto& [id, waiting] : entry.subscribers) {
        waiting->waitForSource(now + awayLimit());
    }
    for (const auto& subscriber : subscribers) {
        // Event sessions are the only subscribers of sources.
        if (auto session = std::dynamic_pointer_cast<HTTPSSEMetadataSession>(subscriber)) {
            park(entry, session);
        }
    }
}

bool MetadataSubscriberLobby::canWait(const std::string& mount, bool configured) {
    std::lock_guard lock(mutex);
    // Expired empty mounts go first, so that the mere presence of an entry answers the question
    // below.
    forgetOld(std::chrono::steady_clock::now());
    return configured || mounts.count(mount) != 0;
}

void MetadataSubscriberLobby::wait(const std::string& mount, const std::shared_ptr<HTTPSSEMetadataSession>& subscriber) {
    std::lock_guard lock(mutex);
    auto it = mounts.find(mount);
    if (it == mounts.end()) {
        // A configured mount that has had no source lately: the wait starts with this subscriber.
        it = mounts.emplace(mount, Mount{std::chrono::steady_clock::now(), {}}).first;
    }
    park(it->second, subscriber);
}

void MetadataSubscriberLobby::adopt(const std::shared_ptr<HTTPSourceSession>& source) {
    // Held throughout, so a concurrent remove either takes its subscriber out before the hand-over
    // or finds nothing here.
    std::lock_guard lock(mutex);
    const auto it = mounts.find(source->mountName);
    if (it == mounts.end()) {
        return;
    }
    for (const auto& [id, subscriber] : it->second.subscribers) {
        source->addMetadataSubscriber(subscriber);
        subscriber->attachToSource(source);
    }
    // The departure time goes with the entry: an unconfigured mount has no claim to waiting until
    // its source leaves again.
    mounts.erase(it);
}

void MetadataSubscriberLobby::remove(uint64_t subscriberId) {
    std::lock_guard lock(mutex);
    for (auto& [mount, entry] : mounts) {
        // The entry stays even when this empties it, because canWait still relies on it until
        // forgetOld drops it.
        if (entry.subscribers.erase(subscriberId) > 0) {
            return;
        }
    }
}

void MetadataSubscriberLobby::clear() {
    std::map<std::string, Mount> gone;
    {
        std::lock_guard lock(mutex);
        // The references are released after the lock, when gone is destroyed, so a session
        // destroyed with them could call back into the lobby without deadlocking.
        gone.swap(mounts);
    }
}

std::size_t MetadataSubscriberLobby::waitingCountForTest(const std::string& mount) {
    std::lock_guard lock(mutex);
    const auto it = mounts.find(mount);
    return it == mounts.end() ? 0 : it->second.subscribers.size();
}
