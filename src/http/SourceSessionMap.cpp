// The process-wide map of live sources by mount, behind a shared lock.

#include "http/SourceSessionMap.h"

#include <mutex>

#include "StreamingException.h"

void SourceSessionMap::setSource(const std::string& mount, const std::shared_ptr<HTTPSourceSession>& session) {
    std::unique_lock lock(mutex);
    sources[mount] = session;
}

bool SourceSessionMap::setSourceIfAbsent(const std::string& mount,
                                         const std::shared_ptr<HTTPSourceSession>& session) {
    std::unique_lock lock(mutex);
    return sources.try_emplace(mount, session).second;
}

bool SourceSessionMap::claimSource(const std::string& mount, const std::shared_ptr<HTTPSourceSession>& session) {
    std::unique_lock lock(mutex);
    const auto [it, inserted] = sources.try_emplace(mount, session);
    return inserted || it->second == session;
}

std::shared_ptr<HTTPSourceSession> SourceSessionMap::getSource(const std::string& mount) const {
    std::shared_lock lock(mutex);
    if (const auto it = sources.find(mount); it != sources.end()) {
        return it->second;
    }
    throw MountNotFoundException("No source connected for mount " + mount);
}

std::shared_ptr<HTTPSourceSession> SourceSessionMap::findSource(const std::string& mount) const {
    std::shared_lock lock(mutex);
    if (const auto it = sources.find(mount); it != sources.end()) {
        return it->second;
    }
    return {};
}

void SourceSessionMap::forEachSource(
    const std::function<void(const std::string&, const std::shared_ptr<HTTPSourceSession>&)>& visitor) const {
    std::shared_lock lock(mutex);
    for (const auto& [mount, session] : sources) {
        visitor(mount, session);
    }
}

bool SourceSessionMap::removeSourceIfCurrent(const std::string& mount,
                                             const std::shared_ptr<HTTPSourceSession>& session) {
    std::unique_lock lock(mutex);
    const auto it = sources.find(mount);
    if (it == sources.end() || it->second != session) {
        return false;
    }
    sources.erase(it);
    return true;
}

void SourceSessionMap::clear() {
    std::unique_lock lock(mutex);
    sources.clear();
}
