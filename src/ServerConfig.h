#pragma once

// The settings record every part of the server reads, the ring of snapshots that lets a reload
// replace it while workers read the old one, and the one way to write it.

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

// A mutex member of the record: a copy of the record gets a fresh one, unlocked.
class ConfigMutex : public std::recursive_mutex {
public:
    ConfigMutex() = default;
    ConfigMutex(const ConfigMutex&) noexcept : std::recursive_mutex() {}
    ConfigMutex& operator=(const ConfigMutex&) noexcept { return *this; }
};

// An atomic member of the record: a copy of the record copies its value.
template <typename T>
class ConfigAtomic : public std::atomic<T> {
public:
    ConfigAtomic() noexcept : std::atomic<T>() {}
    ConfigAtomic(T value) noexcept : std::atomic<T>(value) {}
    ConfigAtomic(const ConfigAtomic& other) noexcept : std::atomic<T>(other.load()) {}
    ConfigAtomic& operator=(const ConfigAtomic& other) noexcept {
        this->store(other.load());
        return *this;
    }
    using std::atomic<T>::operator=;
};

// The whole settings record. The process keeps five in a ring; readers take the current one for each
// use (getConfig, const) and read members without locking; only ConfigWriter writes one, and never
// the current one.
class ServerConfig {
public:
    ServerConfig() = default;
    ServerConfig& operator=(const ServerConfig&) = delete;

    // A copy of this record. Mount settings are shared, as a reload shares the settings a session
    // keeps: the copy gives a mount new settings rather than changing the shared ones.
    std::unique_ptr<ServerConfig> duplicate() const;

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
    // The same levels with their header lines appended to out, and the expose list as a reference into
    // this record: an answer's head is built without a copy of either.
    struct CustomHeaderLevels {
        bool originAllowed = true;
        const std::string* exposeHeaders = nullptr;
    };
    CustomHeaderLevels appendCustomHeaders(std::string& out, const std::string& host, const std::string& mount,
                                           const ListenSocketConfig& listenSocket, const std::string& origin) const;
    std::map<std::string, std::string> getCustomRequestHeaders() const;
    void setWebroot(const std::string& path);
    void setRealIpHeader(const std::string& name);
    // The folder of the error pages and the status page: "templates" beside the web root, resolved as
    // opening a file there resolves it.
    std::string templatesFolder() const;

    std::map<std::string, std::shared_ptr<MountConfig>> mounts;
    mutable ConfigMutex mountsMutex;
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
    ConfigAtomic<int64_t> bandwidthLimitMbps{0};
    uint32_t successThreshold = 1;
    uint32_t failureThreshold = 1;
    std::string redisHostname;
    ConfigAtomic<uint16_t> redisPort{0};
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
    // <security><changeowner>: the account taken at start-up; empty user: none. Read at start only.
    std::string changeOwnerUser;
    std::string changeOwnerGroup;
    ProxyConfig httpProxy;
    CustomHeadersConfig customHeaders;
    CustomHeadersConfig customRequestHeaders;
    mutable ConfigMutex settingsMutex;
    // What the load said about the file: one line per element it does not read or honour, and the
    // templates the enabled pages need that the templates folder lacks.
    std::vector<std::string> loadWarnings;
    std::vector<std::string> missingTemplates;

private:
    // Member-wise, for duplicate() only: readers never copy the record.
    ServerConfig(const ServerConfig&) = default;
};

// The current record of the ring, for reading.
const ServerConfig* getConfig();

// The writers of the ring: the configuration load at start-up and on reload fill the next slot and
// commit it; the tests' scoped override installs a record of its own.
struct ConfigWriter {
    // The slot the next load fills. It is not current, so no reader sees it half-written; a slot stays
    // intact until the fifth following commit refills it.
    static ServerConfig& next();
    // Makes the slot next() returns current in one atomic step and returns it.
    static const ServerConfig* commit();
    // Makes a record held elsewhere current and returns the one it replaces. The caller keeps the record
    // alive while it is current.
    static const ServerConfig* install(const ServerConfig* record);
};

// The OpenSSL cipher list stored when the configuration names none.
extern const char* const DEFAULT_CIPHER_LIST;
