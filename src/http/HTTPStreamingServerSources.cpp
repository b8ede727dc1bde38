// The sources that the server feeds itself: persistent relays and looped audio files, started for the
// configured mounts that lack a source and stopped when their mount leaves the configuration.

#include <memory>
#include <typeinfo>
#include <string>
#include <vector>

#include "MountConfig.h"
#include "ServerConfig.h"
#include "http/HTTPStreamingServer.h"
#include "http/SourceSessionMap.h"
#include "http/StreamingException.h"
#include "logger.h"
#include "stream/AudioFileSourceSession2.h"

void HTTPStreamingServer::updatePersistentRelays() {
    // The relay session that pulls a mount from another server is not part of this build yet, so there is
    // no relay to start or stop; the configured relay mounts stay idle.
}

void HTTPStreamingServer::updateLoopedAudioFileSources() {
    const ServerConfig* config = getConfig();
    // The map is ordered by mount name.
    std::vector<std::string> fileMounts;
    for (const auto& [name, mount] : config->mounts) {
        if (mount->type == MountType::File) {
            fileMounts.push_back(name);
        }
    }
    for (const auto& mount : fileMounts) {
        try {
            sourceSessions->getSource(mount);
        } catch (const MountNotFoundException&) {
            AudioFileSourceSession2::startForMount(mount, this, {}, {});
        }
    }

    std::vector<std::string> running;
    sourceSessions->forEachSource([&running](const std::string& mount, const std::shared_ptr<HTTPSourceSession>& source) {
        if (source && typeid(*source) == typeid(AudioFileSourceSession2)) {
            running.push_back(mount);
        }
    });
    std::vector<std::shared_ptr<HTTPSourceSession>> removed;
    for (const auto& mount : running) {
        std::shared_ptr<HTTPSourceSession> source;
        try {
            source = sourceSessions->getSource(mount);
        } catch (const MountNotFoundException&) {
            continue;
        }
        if (typeid(*source) == typeid(AudioFileSourceSession2) && !config->mounts.contains(mount)) {
            removed.push_back(source);
        }
    }
    for (const auto& source : removed) {
        LOG(spdlog::level::info, "Stopping removed looped audio file source {}", source->mountName);
        source->postClose();
    }
}
