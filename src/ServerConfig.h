#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CustomHeadersConfig.h"
#include "MountConfig.h"
#include "NetworkConfig.h"

// The whole settings record. The process keeps five in a ring (getConfig); readers take the current
// one for each use and read members without locking; only the start-up load and the reload write one,
// and never the current one.
class ServerConfig {
public:
    ServerConfig() = default;
    ServerConfig(const ServerConfig&) = delete;
    ServerConfig& operator=(const ServerConfig&) = delete;

    // Fills this snapshot from the file; throws when it cannot be read, is not well-formed, lacks the
    // root element, lacks a required mount or relay child, or names a port outside 1 to 65535.
    void load(const std::string& path);

    // The exact mount's settings, else the "/*" entry's; throws MountNotConfiguredException.
    std::shared_ptr<MountConfig> getMountConfig(const std::string& mount) const;
    // The same lookup without the exception: an empty pointer when neither the mount nor "/*" is configured.
    std::shared_ptr<MountConfig> findMountConfig(const std::string& mount) const;
    // Replaces path by an alias rule's dest when a rule's source equals it exactly.
    void resolveAlias(std::string& path) const;
    CustomHeaderSet getCustomHeaders(const std::string& host, const std::string& mount,
                                     const ListenSocketConfig& listenSocket,
                                     const std::string& origin) const;
    std::map<std::string, std::string> getCustomRequestHeaders() const;
    void setWebroot(const std::string& path);
    void setRealIpHeader(const std::string& name);

    std::map<std::string, std::shared_ptr<MountConfig>> mounts;
    std::recursive_mutex mountsMutex;
    std::string realIpHeader;
    std::string accessLogPath;
    std::string errorLogPath;
    std::string webroot;
    std::string hostname;
    std::string adCachePath;
    std::string proxyCachePath;
    std::string sslCertificate;
    std::string sslPrivateKey;
    std::string sslAllowedCiphers;
    std::string sslDhParams;
    bool icecastStatusPage = false;
    std::vector<ListenSocketConfig> listenSockets;
    std::map<std::string, VhostConfig> vhosts;
    std::map<std::string, AliasRule> aliases;
    int32_t workers = 0;
    int32_t maxClients = 0;
    int32_t maxHttpHeaderSize = 4096;
    std::string baseUrl;
    std::string sourcePassword;
    std::string adminPassword;
    std::string healthPassword;
    std::string streamOriginDiscoveryUrl;
    std::string rrHealthUrl;
    std::string rrHealthPassword;
    std::string healthCheckerNic;
    std::atomic<int64_t> bandwidthLimitMbps{0};
    uint32_t successThreshold = 1;
    uint32_t failureThreshold = 1;
    std::string redisHostname;
    std::atomic<uint16_t> redisPort{0};
    std::string redisAuthPassword;
    std::string configVersion;
    std::chrono::system_clock::time_point loadedAt{};
    bool hlsEnabled = false;
    uint64_t hlsSegmentSize = 0;
    uint32_t hlsMaxSegmentsInPlaylist = 0;
    bool hlsRelativePaths = false;
    bool prerollEnabled = true;
    std::string defaultMidrollTitle;
    bool inlineExtendedMetadata = false;
    ProxyConfig httpProxy;
    CustomHeadersConfig customHeaders;
    CustomHeadersConfig customRequestHeaders;
    std::recursive_mutex settingsMutex;
};

// The snapshot ring: the current snapshot; with next, the slot a reload fills; with commit, makes
// that slot current in one atomic step and returns it.
ServerConfig* getConfig(bool next = false, bool commit = false);

// The OpenSSL cipher list stored when the configuration names none.
extern const char* const DEFAULT_CIPHER_LIST;
