// Registration of a mount's source and the moves of its listeners to and from the fallback mount.

#include "stream/MountSources.h"

#include "MountConfig.h"
#include "ServerConfig.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "logger.h"
#include "stream/HTTPSourceSession.h"

void MountSources::setSource(const std::string& mount, const std::shared_ptr<HTTPSourceSession>& source) {
    server.sourceSessions->setSource(mount, source);
    reclaimFallbackListeners(mount, source);
}

void MountSources::reclaimFallbackListeners(const std::string& mount, const std::shared_ptr<HTTPSourceSession>& source) {
    const auto mountConfig = getConfig()->findMountConfig(mount);
    if (!mountConfig) {
        LOG(spdlog::level::err, "Mount {} was removed from config. Unable to set source.", mount);
        return;
    }
    // An idle fallback mount has nobody to bring back.
    if (!mountConfig->fallbackMount.empty() && mountConfig->fallbackOverride &&
        server.sourceSessions->findSource(mountConfig->fallbackMount)) {
        // A listener whose move to the fallback still waits for its frame end is filed under this mount
        // yet: the move is called off, else it would land on the fallback after this call took the
        // fallback's listeners back. This mount first, so that a listener switching meanwhile is found
        // under the fallback.
        if (server.listenerRegistry->getListenerCount(mount) > 0) {
            server.listenerRegistry->moveListeners(mount, source);
        }
        server.listenerRegistry->moveListeners(mountConfig->fallbackMount, source);
    }
}

void MountSources::removeSource(const std::shared_ptr<HTTPSourceSession>& source, bool keepListeners) {
    const std::string mount = source->mountName;
    // Only the mount's current source hands its listeners on; a source that was replaced already lost them.
    if (!server.sourceSessions->removeSourceIfCurrent(mount, source) || keepListeners) {
        return;
    }
    server.listenerRegistry->stopRelayListeners(mount);
    // The source's own view: a source whose mount a reload removed still knows where its listeners go.
    const std::shared_ptr<MountConfig> mountConfig = source->findMountConfig();
    if (!mountConfig || mountConfig->fallbackMount.empty()) {
        return;
    }
    if (const auto fallback = server.sourceSessions->findSource(mountConfig->fallbackMount)) {
        server.listenerRegistry->moveListeners(mount, fallback);
    } else {
        LOG(spdlog::level::info, "No source connected to fallback mount {}. Dropping listeners instead.",
            mountConfig->fallbackMount);
    }
}
