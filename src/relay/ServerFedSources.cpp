// The sources that the server feeds itself: persistent relays and looped audio files, started for the
// configured mounts that lack a source and stopped when their mount leaves the configuration.

#include "relay/ServerFedSources.h"

#include <functional>
#include <memory>
#include <utility>
#include <typeinfo>
#include <string>
#include <vector>

#include "MountConfig.h"
#include "ServerConfig.h"
#include "http/HTTPStreamingServer.h"
#include "http/SourceSessionMap.h"
#include "logger.h"
#include "relay/HTTPRelaySession.h"
#include "stream/AudioFileSourceSession2.h"

// Brings the running sources in line with the configured mounts, in two passes per kind of source.
// The first pass starts a relay or audio loop on a wanted mount that has no source; the second
// walks the server's source map, picks out the sources of exactly that kind whose mount no longer
// asks for them, and closes these. Both passes share the server's sourceSessions, so a mount held
// by another kind of source is left alone. For relays the wanted mounts are copied under
// mountsMutex, and the lock is released before any session is touched.
void updatePersistentRelays(HTTPStreamingServer& server) {
    const ServerConfig* config = getConfig();
    std::vector<std::pair<std::string, std::string>> persistent;
    {
        std::lock_guard lock(config->mountsMutex);
        for (const auto& [name, mount] : config->mounts) {
            if (mount->relayEnabled && !mount->relayOnDemand && !mount->relayUrl.empty() && name != "/*") {
                persistent.emplace_back(name, mount->relayUrl);
            }
        }
    }
    for (const auto& [mount, url] : persistent) {
        const std::shared_ptr<HTTPSourceSession> source = server.sourceSessions->findSource(mount);
        if (!source) {
            auto relay = std::make_shared<HTTPRelaySession>(server.ioContext, &server, url, mount, "INTERNAL/1.0 RELAY",
                                                            std::function<void()>(), std::function<void()>());
            // Another source may have taken the mount since findSource() looked; the insertion
            // then fails and this relay is dropped without having been started.
            if (!server.sourceSessions->setSourceIfAbsent(mount, relay)) {
                continue;
            }
            LOG(spdlog::level::info, "Starting persistent relay {}", mount);
            // A relay that stopped but still holds its mount is started again in place, so the map
            // entry stays the same object.
            relay->start();
        } else if (source->getState() == SourceState::Stopped &&
                   std::dynamic_pointer_cast<HTTPRelaySession>(source) != nullptr) {
            LOG(spdlog::level::info, "Starting persistent relay {}", mount);
            source->start();
        }
    }

    std::vector<std::shared_ptr<HTTPSourceSession>> removed;
    server.sourceSessions->forEachSource([&removed, config](const std::string& mount,
                                                     const std::shared_ptr<HTTPSourceSession>& source) {
        // typeid compares the exact dynamic type, so a class derived from HTTPRelaySession is
        // passed over here, although the cast above would accept it.
        if (!source || typeid(*source) != typeid(HTTPRelaySession)) {
            return;
        }
        const std::shared_ptr<MountConfig> mountConfig = config->findMountConfig(mount);
        if (!mountConfig || !mountConfig->relayEnabled || mountConfig->relayUrl.empty()) {
            removed.push_back(source);
        }
    });
    // Closing waits until the walk is over, so nothing that postClose() does to the source map can
    // disturb the iteration.
    for (const auto& source : removed) {
        LOG(spdlog::level::info, "Stopping removed relay {}", source->mountName);
        source->postClose();
    }
}

void updateLoopedAudioFileSources(HTTPStreamingServer& server) {
    const ServerConfig* config = getConfig();
    // The map is ordered by mount name.
    std::vector<std::string> fileMounts;
    for (const auto& [name, mount] : config->mounts) {
        if (mount->type == MountType::File) {
            fileMounts.push_back(name);
        }
    }
    for (const auto& mount : fileMounts) {
        // A source of any kind on the mount counts as present, so a loop is not started beside a
        // connected encoder.
        if (!server.sourceSessions->findSource(mount)) {
            AudioFileSourceSession2::startForMount(mount, &server, {}, {});
        }
    }

    std::vector<std::string> running;
    server.sourceSessions->forEachSource([&running](const std::string& mount, const std::shared_ptr<HTTPSourceSession>& source) {
        if (source && typeid(*source) == typeid(AudioFileSourceSession2)) {
            running.push_back(mount);
        }
    });
    std::vector<std::shared_ptr<HTTPSourceSession>> removed;
    for (const auto& mount : running) {
        // The mount is looked up afresh because its source may have gone or been replaced since
        // the walk; the type is tested again for the same reason.
        const std::shared_ptr<HTTPSourceSession> source = server.sourceSessions->findSource(mount);
        if (!source) {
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
