#pragma once

// Builders of the status documents from the live state of sources, listeners, configuration and health
// checks. They keep nothing; each call reads its inputs under their owners' locks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

class HTTPSourceSession;
class HTTPStreamingServer;
class ListenerRegistry;
class SourceSessionMap;

// What the status documents print of the server that answers: its listen socket's scheme and port, and
// when it started.
struct AnsweringServer {
    bool tls = false;
    int32_t port = 0;
    std::chrono::system_clock::time_point startTime;
};
AnsweringServer answeringServerOf(const HTTPStreamingServer& server);

// Adds "format" (bitrate, channels, codec, content_type, samplerate) to object.
void buildFormatJSON(nlohmann::json& object, const std::shared_ptr<HTTPSourceSession>& source);
// The URL players reach a mount at, as the status documents print it: the scheme, configured host name
// and port of the listening socket that answers (no port when it is the scheme's default), or the
// configured base URL, then the mount.
std::string statusListenUrl(const AnsweringServer& server, const std::string& mount);
std::string statusListenUrl(const HTTPStreamingServer& server, const std::string& mount);
// One element of the icestats "source" array; its URLs are those of the answering server.
nlohmann::json buildIcecastSourceJSON(const std::shared_ptr<HTTPSourceSession>& source, ListenerRegistry& registry,
                                      const AnsweringServer& server);
nlohmann::json buildIcecastSourceJSON(const std::shared_ptr<HTTPSourceSession>& source, ListenerRegistry& registry,
                                      const HTTPStreamingServer& server);
// Fills format, listener_count, metadata and status; returns the mount's listener count.
uint64_t buildMountStatusJSON(nlohmann::json& object, const std::string& mount,
                              const std::shared_ptr<HTTPSourceSession>& source, ListenerRegistry& registry);
std::string buildIcestatsJSON(const AnsweringServer& server, ListenerRegistry& registry, SourceSessionMap& sources);
std::string buildIcestatsJSON(const HTTPStreamingServer& server, ListenerRegistry& registry, SourceSessionMap& sources);
std::string buildMetadataHistoryJSON(const std::shared_ptr<HTTPSourceSession>& source);
// The capacity and relay-upstream readings the health page judges by.
struct HealthReadings {
    float bandwidthMbps = 0;
    bool upstreamOK = true;
};

std::string buildServerHealthJSON(ListenerRegistry& registry, SourceSessionMap& sources, const HealthReadings& readings);

// The status page's "html_encode": the five characters " & ' < > as entities, every other byte as it is.
std::string htmlEncode(const std::string& text);
