#pragma once

// The process-wide index of connected listeners, which counts, moves and ends them by mount or id.

#include <atomic>
#include <boost/property_tree/ptree_fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class HTTPListenerSession;
class HTTPSourceSession;
class MidrollAd;

// Every connected listener of the process, by id, by mount and (downstream relays only) by mount again.
// One per process, held by ServerProcess. The reader-writer lock guards the three maps and is taken only
// by the methods below, never twice by one thread: lookups and counts share it, changes hold it alone.
// Calls into listeners made under the lock only post to their strands.
class ListenerRegistry {
  public:
    using ListenerSet = std::set<std::shared_ptr<HTTPListenerSession>>;

    ListenerRegistry();
    // Empties the slots that threads may still keep, so that no listener outlives the registry there.
    ~ListenerRegistry();
    ListenerRegistry(const ListenerRegistry&) = delete;
    ListenerRegistry& operator=(const ListenerRegistry&) = delete;

    // False for a closed session or an id already registered (the latter is logged).
    bool addListener(const std::shared_ptr<HTTPListenerSession>& listener);
    // Unknown ids are ignored. The last listener of an on-demand relay mount with auto-stop stops the relay.
    void removeListener(uint64_t listenerId);
    // Each thread keeps the slot of what it found and answers from there while that registration lasts: an HLS player asks by id with every playlist request, and the lock's count would
    // be written by every worker each time.
    std::shared_ptr<HTTPListenerSession> findListener(uint64_t listenerId) const;
    std::size_t getListenerCount(const std::string& mount) const;
    // Listeners of every mount together.
    std::size_t getTotalListenerCount() const;
    // The source of the mount's first listener; empty when the mount has none.
    std::shared_ptr<HTTPSourceSession> getAttachedSource(const std::string& mount) const;
    // Ask every listener of the mount (or only its downstream relays) to close.
    void stopListeners(const std::string& mount);
    void stopRelayListeners(const std::string& mount);
    // Hands every listener of fromMount to the destination, which may be a new source of the same mount.
    void moveListeners(const std::string& fromMount, const std::shared_ptr<HTTPSourceSession>& destination);
    void insertAdForMount(const std::string& mount, const std::shared_ptr<MidrollAd>& ad);
    // Adds icestats.source (mount attribute, listener count, one "listener" per client) to out.
    void writeListClients(const std::string& mount, boost::property_tree::ptree& out) const;
    // Lets go of every listener at once, without closing any (the process is ending).
    void clear();

    // Test hooks: the registered listeners, the downstream relays of a mount, whether the mount has an entry
    // (empty or not), and whether another thread holds the lock.
    std::vector<std::shared_ptr<HTTPListenerSession>> getListenersForTest() const;
    std::size_t getRelayListenerCountForTest(const std::string& mount) const;
    bool hasMountEntryForTest(const std::string& mount) const;
    bool isLockedForTest() const;

  private:
    // An id's entry: the listener, and a slot that holds it for as long as this registration lasts
    // (emptied under the lock as the entry goes). Threads keep the slot of what they found: the slot is
    // small, and holding it keeps no ended listener's memory.
    using Slot = std::atomic<std::shared_ptr<HTTPListenerSession>>;
    struct Registration {
        std::shared_ptr<HTTPListenerSession> listener;
        std::shared_ptr<Slot> slot;
    };

    std::unordered_map<uint64_t, Registration> listenersById;
    // A mount's entry stays, possibly empty, once made.
    std::map<std::string, ListenerSet> listenersByMount;
    std::map<std::string, ListenerSet> relayListenersByMount;
    mutable std::shared_mutex mutex;
    // Tells this registry's entries in a thread's lookups from those of an earlier one.
    const uint64_t instance;
};
