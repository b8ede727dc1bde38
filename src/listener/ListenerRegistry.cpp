// The process-wide listener registry: registration, counts, moves between mounts and the list of clients.
// Declared in http/, where the sources and the server core hold it; built here, beside the listener
// sessions whose members it reads and calls.

#include "http/ListenerRegistry.h"

#include "MountConfig.h"
#include "listener/HTTPListenerSession.h"
#include "logger.h"
#include "stream/HTTPSourceSession.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <unordered_map>

namespace {

// Files each session by id and under its source's mount, with those for which servesServer() holds
// in a second per-mount set. One mutex guards the three maps, and each path that changes them
// holds it exclusively, except the destructor. Every registration also has an atomic slot that
// threads remember by id, so a repeated findListener reads the slot without the mutex. Whatever
// ends a registration must therefore empty its slot as well as erase its entries.
std::atomic<uint64_t> registriesMade{0};

// What one thread found by id, for one registry at a time (a process has one).
struct FoundListeners {
    // Registry numbers start at 1, so 0 matches none and a thread's first lookup resets the cache.
    uint64_t registry = 0;
    // Holding the slot rather than the session lets a cached entry outlive its registration
    // without keeping the session alive.
    std::unordered_map<uint64_t, std::shared_ptr<const std::atomic<std::shared_ptr<HTTPListenerSession>>>> byId;
    // Entries whose registration ended are dropped when the map reaches this size.
    std::size_t sweepAt = 0;
};

constexpr std::size_t firstSweep = 64;

thread_local FoundListeners foundListeners;

} // namespace

// The number, not the address, identifies a registry to the thread caches: they outlive it, and a
// later registry could be built at the same address.
ListenerRegistry::ListenerRegistry() : instance(++registriesMade) {}

// Threads may still hold these slots in their caches, and a slot left filled would keep its
// session alive and findable there.
ListenerRegistry::~ListenerRegistry() {
    for (const auto& [id, registration] : listenersById) {
        registration.slot->store(nullptr);
    }
}

// Both refusals, for a closed session and for an id already present, come before any map changes,
// so false leaves nothing to undo.
bool ListenerRegistry::addListener(const std::shared_ptr<HTTPListenerSession>& listener) {
    std::lock_guard lock(mutex);
    if (listener->closed) {
        return false;
    }
    const std::string& mount = listener->source->mountName;
    if (listenersById.contains(listener->listenerId)) {
        LOG(spdlog::level::err, "{}: Creation of duplicate listener with ID {} blocked", mount,
            listener->listenerId);
        return false;
    }
    listenersById.emplace(listener->listenerId, Registration{listener, std::make_shared<Slot>(listener)});
    listenersByMount[mount].insert(listener);
    if (listener->servesServer()) {
        relayListenersByMount[mount].insert(listener);
    }
    return true;
}

// An unknown id returns at once, so a second removal of the same listener changes nothing and
// cannot stop a relay twice.
void ListenerRegistry::removeListener(uint64_t listenerId) {
    std::unique_lock lock(mutex);
    const auto it = listenersById.find(listenerId);
    if (it == listenersById.end()) {
        return;
    }
    // These copies are needed because the erase below ends the reference behind the iterator,
    // while the source and mount are still used after the unlock.
    const std::shared_ptr<HTTPListenerSession> listener = it->second.listener;
    const std::shared_ptr<HTTPSourceSession> source = listener->source;
    const std::string mount = source->mountName;
    it->second.slot->store(nullptr);
    listenersById.erase(it);
    // The set stays in the map when it becomes empty, so readers must test for an empty set as
    // well as for a missing mount.
    ListenerSet& mountListeners = listenersByMount[mount];
    mountListeners.erase(listener);
    if (listener->servesServer()) {
        relayListenersByMount[mount].erase(listener);
    }
    const bool lastListenerLeft = mountListeners.empty();
    lock.unlock();

    if (!lastListenerLeft) {
        return;
    }
    // Reading the settings and stopping the relay happen outside the lock: neither needs the maps.
    const std::shared_ptr<MountConfig> mountConfig = source->findMountConfig();
    if (!mountConfig) {
        return;
    }
    if (mountConfig->relayEnabled && mountConfig->relayOnDemand && mountConfig->relayAutoStop) {
        LOG(spdlog::level::info, "{}: Zero listeners reached. Stopping relay.", mount);
        source->postStop(true);
    }
}

std::shared_ptr<HTTPListenerSession> ListenerRegistry::findListener(uint64_t listenerId) const {
    FoundListeners& found = foundListeners;
    if (found.registry != instance) {
        found.byId.clear();
        found.registry = instance;
        found.sweepAt = firstSweep;
    } else if (const auto it = found.byId.find(listenerId); it != found.byId.end()) {
        // The load yields an owning pointer, so the session stays alive for the caller even if its
        // registration ends right afterwards.
        if (auto listener = it->second->load()) {
            return listener;
        }
        // An empty slot only says that this registration ended. The id may have been registered
        // again with a new slot, so the map decides.
        found.byId.erase(it);
    }
    std::shared_lock lock(mutex);
    const auto it = listenersById.find(listenerId);
    if (it == listenersById.end()) {
        return nullptr;
    }
    if (found.byId.size() >= found.sweepAt) {
        // Sweeping at double the surviving size keeps its cost small per insertion: 64 entries
        // with 40 live set the next sweep at 80, while 10 live set it at 64 again.
        std::erase_if(found.byId, [](const auto& entry) { return entry.second->load() == nullptr; });
        found.sweepAt = std::max(firstSweep, 2 * found.byId.size());
    }
    found.byId[listenerId] = it->second.slot;
    return it->second.listener;
}

std::size_t ListenerRegistry::getListenerCount(const std::string& mount) const {
    std::shared_lock lock(mutex);
    const auto it = listenersByMount.find(mount);
    return it != listenersByMount.end() ? it->second.size() : 0;
}

std::size_t ListenerRegistry::getTotalListenerCount() const {
    std::shared_lock lock(mutex);
    std::size_t total = 0;
    for (const auto& [mount, listeners] : listenersByMount) {
        total += listeners.size();
    }
    return total;
}

// Takes the source from whichever listener comes first in the set, and returns null for a mount
// without listeners.
std::shared_ptr<HTTPSourceSession> ListenerRegistry::getAttachedSource(const std::string& mount) const {
    std::shared_lock lock(mutex);
    const auto it = listenersByMount.find(mount);
    if (it == listenersByMount.end() || it->second.empty()) {
        return nullptr;
    }
    return (*it->second.begin())->source;
}

void ListenerRegistry::stopListeners(const std::string& mount) {
    std::lock_guard lock(mutex);
    if (const auto it = listenersByMount.find(mount); it != listenersByMount.end()) {
        for (const auto& listener : it->second) {
            // Runs with the mutex held: a postClose that removed the listener on the spot would
            // lock the mutex again and change the set under this loop.
            listener->postClose();
        }
    }
}

void ListenerRegistry::stopRelayListeners(const std::string& mount) {
    std::lock_guard lock(mutex);
    if (const auto it = relayListenersByMount.find(mount); it != relayListenersByMount.end()) {
        for (const auto& listener : it->second) {
            listener->postClose();
        }
    }
}

void ListenerRegistry::moveListeners(const std::string& fromMount,
                                     const std::shared_ptr<HTTPSourceSession>& destination) {
    std::lock_guard lock(mutex);
    const auto it = listenersByMount.find(fromMount);
    const std::size_t count = it != listenersByMount.end() ? it->second.size() : 0;
    if (destination->mountName == fromMount) {
        LOG(spdlog::level::info, "{}: Source reconnected - keeping {} listeners", fromMount, count);
    } else {
        LOG(spdlog::level::info, "{}: Moving {} listeners from {} to {}", fromMount, count, fromMount,
            destination->mountName);
    }
    if (it == listenersByMount.end()) {
        return;
    }
    // A copy, so that the walk stays valid while moved listeners leave and register again.
    const ListenerSet listeners = it->second;
    for (const auto& listener : listeners) {
        // A listener is filed under its source's mount only while it reads that source (it leaves the
        // registry while its source changes), so the source read here is current.
        if (listener->source == destination) {
            listener->stayOn(destination);
        } else {
            listener->moveToMount(destination);
        }
    }
}

void ListenerRegistry::insertAdForMount(const std::string& mount, const std::shared_ptr<MidrollAd>& ad) {
    std::lock_guard lock(mutex);
    // The subscript adds an empty set for a mount not seen before, so this needs the exclusive
    // lock even though it looks like a read.
    for (const auto& listener : listenersByMount[mount]) {
        listener->insertAd(ad);
    }
}

void ListenerRegistry::writeListClients(const std::string& mount, boost::property_tree::ptree& out) const {
    boost::property_tree::ptree sourceNode;
    sourceNode.put("<xmlattr>.mount", mount);
    {
        // One shared lock covers the count and the entries, so they agree; it is released before
        // the finished node is copied into out.
        std::shared_lock lock(mutex);
        const auto it = listenersByMount.find(mount);
        sourceNode.put("listeners", it != listenersByMount.end() ? it->second.size() : 0);
        if (it != listenersByMount.end()) {
            for (const auto& listener : it->second) {
                boost::property_tree::ptree listenerNode;
                listener->writeClientInfo(listenerNode);
                sourceNode.add_child("listener", listenerNode);
            }
        }
    }
    out.add_child("icestats.source", sourceNode);
}

// Forgets the sessions without closing them. A later removeListener for one of these ids finds
// nothing and returns before the relay check.
void ListenerRegistry::clear() {
    std::lock_guard lock(mutex);
    for (const auto& [id, registration] : listenersById) {
        registration.slot->store(nullptr);
    }
    listenersById.clear();
    listenersByMount.clear();
    relayListenersByMount.clear();
}

std::vector<std::shared_ptr<HTTPListenerSession>> ListenerRegistry::getListenersForTest() const {
    std::shared_lock lock(mutex);
    std::vector<std::shared_ptr<HTTPListenerSession>> out;
    for (const auto& [id, registration] : listenersById) {
        out.push_back(registration.listener);
    }
    return out;
}

std::size_t ListenerRegistry::getRelayListenerCountForTest(const std::string& mount) const {
    std::shared_lock lock(mutex);
    const auto it = relayListenersByMount.find(mount);
    return it != relayListenersByMount.end() ? it->second.size() : 0;
}

bool ListenerRegistry::hasMountEntryForTest(const std::string& mount) const {
    std::shared_lock lock(mutex);
    return listenersByMount.count(mount) != 0;
}

bool ListenerRegistry::isLockedForTest() const {
    // The exclusive attempt also fails while another thread holds the mutex shared, so readers
    // count as locked too. The calling thread must not hold it itself.
    if (!mutex.try_lock()) {
        return true;
    }
    mutex.unlock();
    return false;
}
