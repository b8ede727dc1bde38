#pragma once

// The live sources of the process by mount, shared by every worker.

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

class HTTPSourceSession;

// The process-wide registry of live sources by mount name. Lookups and walks hold the lock shared,
// changes hold it exclusively; callers never touch the lock.
class SourceSessionMap {
public:
    // Inserts or replaces the mount's entry; a replaced session is only dropped from the map.
    void setSource(const std::string& mount, const std::shared_ptr<HTTPSourceSession>& session);
    // Inserts only when the mount has no entry, in one exclusive section: of two sources admitted at
    // once for the same mount exactly one is registered. Returns whether it inserted.
    bool setSourceIfAbsent(const std::string& mount, const std::shared_ptr<HTTPSourceSession>& session);
    // Like setSourceIfAbsent, but also true when the mount already holds exactly this session.
    bool claimSource(const std::string& mount, const std::shared_ptr<HTTPSourceSession>& session);
    // Throws MountNotFoundException when the mount has no live source.
    std::shared_ptr<HTTPSourceSession> getSource(const std::string& mount) const;
    // The same lookup without the exception: an empty pointer when the mount has no live source.
    std::shared_ptr<HTTPSourceSession> findSource(const std::string& mount) const;
    // Visits every entry in mount order under the shared lock; the visitor must not change the map.
    void forEachSource(
        const std::function<void(const std::string&, const std::shared_ptr<HTTPSourceSession>&)>& visitor) const;
    // Erases the mount's entry only when it holds exactly this session.
    bool removeSourceIfCurrent(const std::string& mount, const std::shared_ptr<HTTPSourceSession>& session);
    void clear();

private:
    std::map<std::string, std::shared_ptr<HTTPSourceSession>> sources;
    mutable std::shared_mutex mutex;
};
