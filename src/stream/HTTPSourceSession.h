#pragma once

#include <memory>
#include <string>

class MountConfig;

// Everything that feeds a mount: an encoder connection, a relay or a looped file. Owned by its
// registry entry, by every listener attached to it and by a running segmenter.
class HTTPSourceSession {
  public:
    virtual ~HTTPSourceSession() = default;

    // The current settings of this source's mount; throws MountNotConfiguredException.
    virtual std::shared_ptr<MountConfig> getMountConfig();
    // Ends the source from another thread; keepListeners leaves its listeners attached to the mount.
    virtual void postStop(bool keepListeners);

    std::string mountName;
};
