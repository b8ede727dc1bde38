// Registration of a mount's source and the moves of its listeners to and from the fallback mount.

#include "stream/MountSources.h"

#include "MountConfig.h"
#include "ServerConfig.h"
#include "StreamingException.h"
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
    try {
        const auto mountConfig = getConfig()->getMountConfig(mount);
        if (!mountConfig->fallbackMount.empty() && mountConfig->fallbackOverride) {
            try {
                server.sourceSessions->getSource(mountConfig->fallbackMount);
                server.listenerRegistry->moveListeners(mountConfig->fallbackMount, source);
            } catch (const MountNotFoundException&) {
                // The fallback mount is idle: nobody to bring back.
            }
        }
    } catch (const MountNotConfiguredException&) {
        LOG(spdlog::level::err, "Mount {} was removed from config. Unable to set source.", mount);
    }
}

void MountSources::removeSource(const std::shared_ptr<HTTPSourceSession>& source, bool keepListeners) {
    const std::string mount = source->mountName;
    // Only the mount's current source hands its listeners on; a source that was replaced already lost them.
    if (!server.sourceSessions->removeSourceIfCurrent(mount, source) || keepListeners) {
        return;
    }
    server.listenerRegistry->stopRelayListeners(mount);
    std::shared_ptr<MountConfig> mountConfig;
    try {
        // The source's own view: a source whose mount a reload removed still knows where its listeners go.
        mountConfig = source->getMountConfig();
    } catch (const MountNotConfiguredException&) {
        return;
    }
    if (mountConfig->fallbackMount.empty()) {
        return;
    }
    try {
        server.listenerRegistry->moveListeners(mount, server.sourceSessions->getSource(mountConfig->fallbackMount));
    } catch (const MountNotFoundException&) {
        LOG(spdlog::level::info, "No source connected to fallback mount {}. Dropping listeners instead.",
            mountConfig->fallbackMount);
    }
}
