#include "stream/HTTPSourceSession.h"

#include "ServerConfig.h"

std::shared_ptr<MountConfig> HTTPSourceSession::getMountConfig() {
    return getConfig()->getMountConfig(mountName);
}

void HTTPSourceSession::postStop(bool) {}
