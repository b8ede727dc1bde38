#pragma once

// Source changes on a mount that move its listeners, kept in one place for sources of every kind.

#include <memory>
#include <string>

class HTTPSourceSession;
class HTTPStreamingServer;

// Puts sources on mounts and takes them off, in one server's source map and listener registry: a
// returning source with fallback-override takes its listeners back from the fallback mount, and the
// mount's current source hands them to the fallback when it leaves. Holds nothing of its own; the map
// and the registry guard themselves, so any thread may use it.
class MountSources {
  public:
    explicit MountSources(HTTPStreamingServer& server) : server(server) {}

    void setSource(const std::string& mount, const std::shared_ptr<HTTPSourceSession>& source);
    // With fallback-override set, brings the mount's listeners back from its fallback mount to source.
    void reclaimFallbackListeners(const std::string& mount, const std::shared_ptr<HTTPSourceSession>& source);
    void removeSource(const std::shared_ptr<HTTPSourceSession>& source, bool keepListeners);

  private:
    HTTPStreamingServer& server;
};
