// The whole settings record: its load from the XML configuration, the ring of snapshots, and the
// lookups of mounts, aliases and custom headers.

#include "ServerConfig.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "ConfigReview.h"
#include "ConfigValues.h"
#include "XMLWellFormed.h"
#include "StreamingException.h"
#include "logger.h"

namespace {

// Warns about every template the enabled pages need that the templates folder lacks, and keeps their
// names for the configuration check.
void checkTemplates(ServerConfig& config) {
    // Uses the web root and the status page switch of config, so both must be set before the call.
    // Missing templates lead to warnings and a list of names, never to a failed load.
    const std::string folder = config.templatesFolder();
    LOG(spdlog::level::info, "Templates are read from {}", folder);
    // Each template with what goes wrong without it.
    std::vector<std::pair<std::string, std::string>> needed = {
        {"400.html", "400 answers go out without a page"},
        {"401.html", "401 answers go out without a page"},
        {"403_maxlisteners.html", "full-mount answers go out without a page"},
        {"404.html", "404 answers go out without a page"},
        {"503.html", "503 answers go out without a page"},
    };
    if (config.icecastStatusPage) {
        needed.emplace_back("icecast-status.html", "/status.xsl answers 500");
    }
    // A record can be loaded more than once, and names from an earlier load would otherwise stay
    // in the list.
    config.missingTemplates.clear();
    boost::system::error_code error;
    // The overload with an error code does not throw. A folder that cannot be examined counts as
    // missing, as does a path that names a file.
    if (!boost::filesystem::is_directory(folder, error)) {
        for (const auto& template_ : needed) {
            // Without the folder every needed template is missing. All names are recorded, but a
            // single warning covers them in place of one for each file.
            config.missingTemplates.push_back(template_.first);
        }
        LOG(spdlog::level::warn,
            "The templates folder {} (beside the web root {}) does not exist: error pages go out without a "
            "page{}. Copy this server's templates folder there. See docs/migrating-from-icecast.md.",
            folder, config.webroot, config.icecastStatusPage ? " and /status.xsl answers 500" : "");
        return;
    }
    for (const auto& [name, effect] : needed) {
        const auto file = boost::filesystem::path(folder) / name;
        if (!boost::filesystem::is_regular_file(file, error)) {
            config.missingTemplates.push_back(name);
            LOG(spdlog::level::warn, "Template {} is missing: {}. Copy it from this server's templates folder. "
                                     "See docs/migrating-from-icecast.md.",
                file.string(), effect);
        }
    }
}

} // namespace

// An OpenSSL cipher string, used when the configuration gives none. The order states preference,
// and "!DSS" removes the DSS suites for good. The pieces are joined as they stand, so each line
// but the last must end with a colon.
const char* const DEFAULT_CIPHER_LIST =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA256:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA256:"
    "DHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA256:DHE-RSA-AES256-SHA:ECDHE-ECDSA-DES-CBC3-SHA:"
    "ECDHE-RSA-DES-CBC3-SHA:EDH-RSA-DES-CBC3-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:"
    "AES256-SHA256:AES128-SHA:AES256-SHA:DES-CBC3-SHA:!DSS";

namespace {

// The size of the ring, and so how long a pointer from getConfig stays usable: a reader must be
// done with it before the ring comes round to that slot again.
constexpr int SNAPSHOT_COUNT = 5;

// The five slots never move; a slot stays intact until the fifth following commit refills it. The
// current record is a ring slot, or a record a test installed.
struct ConfigRing {
    // Declared before current, whose initial value is the address of the first slot. Until the
    // first commit, readers therefore get a default-constructed record.
    std::array<ServerConfig, SNAPSHOT_COUNT> snapshots;
    std::atomic<int> currentSnapshot{0};
    std::atomic<const ServerConfig*> current{&snapshots[0]};
};

ConfigRing& ring() {
    // Built on first use, which C++ makes thread-safe, so the ring also exists for code that runs
    // during static initialisation.
    static ConfigRing instance;
    return instance;
}

// <security>: the account the server changes to once its sockets and files are open. The server never
// changes its root directory, so a file that asks for it does not load: it would not run as written.
void loadSecurity(const tavl::config::Tree& tree, const std::string& path, std::string& user, std::string& group) {
    using tavl::config::text;
    // Strips blanks, tabs and line ends on both sides. For two blanks, "radio" and a line end,
    // first is 2 and last is 6, so five characters remain. Text of white space alone becomes
    // empty.
    const auto trimmed = [](std::string value) {
        const auto first = value.find_first_not_of(" \t\r\n");
        const auto last = value.find_last_not_of(" \t\r\n");
        return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    };
    if (const auto chroot = tree.get_optional<std::string>("icecast.security.chroot")) {
        const std::string value = trimmed(*chroot);
        // An empty optional compares unequal to 0, so text that is no number is refused like "1"
        // is. An empty element and "0" pass.
        if (!value.empty() && tavl::config::strictInt(value) != 0) {
            throw std::runtime_error(path + ": <security><chroot>" + value +
                                     "</chroot> is not supported: the server does not change its root directory. "
                                     "Set <chroot>0</chroot> or remove it; <changeowner> takes the root rights away.");
        }
    }
    const std::string named = trimmed(text(tree, "icecast.security.changeowner.user"));
    // Tells an absent section from one without a user. Absent means no change of account is
    // wanted; present without a name throws, since the administrator asked for a change that could
    // not happen.
    if (tree.get_child_optional("icecast.security.changeowner") && named.empty()) {
        throw std::runtime_error(path + ": <security><changeowner> names no <user>: the server would keep running "
                                 "as the user that started it. Name the <user> (and <group>) to run as.");
    }
    // Assigned after the checks, so a refused file leaves both values as they were. A file without
    // the section empties them.
    user = named;
    group = trimmed(text(tree, "icecast.security.changeowner.group"));
}

} // namespace

// A single atomic read, with no lock. Take the pointer once and use it throughout a task, since a
// second call may return a newer record with other settings.
const ServerConfig* getConfig() { return ring().current.load(); }

// Returns the slot after the current one without publishing it, so readers do not see it while it
// is filled. After slot 4 comes slot 0: (4 + 1) % 5. Calls without a commit between them return
// the same slot.
ServerConfig& ConfigWriter::next() {
    ConfigRing& r = ring();
    return r.snapshots[(r.currentSnapshot.load() + 1) % SNAPSHOT_COUNT];
}

// Publishes the slot that next() handed out, by working out the same index again, so the record
// must be complete by now. The index is read and stored in separate steps, hence one writer at a
// time.
const ServerConfig* ConfigWriter::commit() {
    ConfigRing& r = ring();
    const int index = (r.currentSnapshot.load() + 1) % SNAPSHOT_COUNT;
    r.currentSnapshot.exchange(index);
    r.current.exchange(&r.snapshots[index]);
    return &r.snapshots[index];
}

// Switches readers to record without moving the ring index, and returns the previous pointer so
// that the caller can put it back. The ring does not own record: it must live for as long as it is
// current.
const ServerConfig* ConfigWriter::install(const ServerConfig* record) { return ring().current.exchange(record); }

// Holds both locks during the copy so that it shows one consistent state. Code that needs both
// must take them in this order, settings first, or two threads could block each other.
std::unique_ptr<ServerConfig> ServerConfig::duplicate() const {
    std::lock_guard<std::recursive_mutex> settings(settingsMutex);
    std::lock_guard<std::recursive_mutex> mountsLock(mountsMutex);
    return std::unique_ptr<ServerConfig>(new ServerConfig(*this));
}

void ServerConfig::load(const std::string& path) {
    using namespace tavl::config;
    namespace pt = boost::property_tree;

    // Check, read and parse before touching anything: a file that fails leaves the snapshot as it was.
    // The reader below accepts files that are not XML (a mismatched end tag, a bare "&", a second root),
    // which would silently change what runs.
    requireWellFormedXML(path);
    pt::ptree tree;
    pt::read_xml(path, tree, pt::xml_parser::no_comments);
    // Runs ahead of the clearing below because it can refuse the file.
    loadSecurity(tree, path, changeOwnerUser, changeOwnerGroup);

    // A slot of the ring may still hold an earlier load. The collections are emptied first, so
    // elements that were removed from the file do not live on in the new settings.
    listenSockets.clear();
    vhosts.clear();
    {
        std::lock_guard<std::recursive_mutex> lock(mountsMutex);
        mounts.clear();
    }
    aliases.clear();
    customHeaders = CustomHeadersConfig();
    customRequestHeaders = CustomHeadersConfig();

    const std::string logDir = text(tree, "icecast.paths.logdir", "/var/log/tavl");
    // The newer key takes the older one as its default. With access.filename "a.log" and accesslog
    // "b.log" the result is a.log; with neither it is access.log. The other two logs work the same
    // way.
    const std::string accessName =
        text(tree, "icecast.logging.access.filename", text(tree, "icecast.logging.accesslog", "access.log"));
    accessLogPath = logDir + "/" + accessName;
    const std::string errorName =
        text(tree, "icecast.logging.error.filename", text(tree, "icecast.logging.errorlog", "error.log"));
    errorLogPath = logDir + "/" + errorName;
    const std::string playlistName = text(tree, "icecast.logging.playlist.filename",
                                          text(tree, "icecast.logging.playlistlog", "playlist.log"));
    const std::string playlistLogPath = logDir + "/" + playlistName;
    // The fallback 10485760 is 10 x 1024 x 1024, the same size as the default text "10MB".
    const int64_t errorMaxSize = parseSizeWithUnit(text(tree, "icecast.logging.error.maxsize", "10MB"), 10485760);
    const int64_t accessMaxSize =
        parseSizeWithUnit(text(tree, "icecast.logging.access.maxsize", "10MB"), 10485760);
    const int64_t playlistMaxSize =
        parseSizeWithUnit(text(tree, "icecast.logging.playlist.maxsize", "10MB"), 10485760);
    const auto errorMaxLogs = integer<uint64_t>(tree, "icecast.logging.error.maxlogs", 10);
    const auto accessMaxLogs = integer<uint64_t>(tree, "icecast.logging.access.maxlogs", 10);
    const auto playlistMaxLogs = integer<uint64_t>(tree, "icecast.logging.playlist.maxlogs", 10);
    // Logging is set up by the first load only; a reload never changes it.
    if (!loggingInitialised()) {
        initLogging(errorLogPath, accessLogPath, playlistLogPath, static_cast<uint64_t>(errorMaxSize),
                    errorMaxLogs, static_cast<uint64_t>(accessMaxSize), accessMaxLogs,
                    static_cast<uint64_t>(playlistMaxSize), playlistMaxLogs);
    }

    setWebroot(text(tree, "icecast.paths.webroot", "/usr/share/tavl/webroot"));
    hostname = text(tree, "icecast.hostname");
    if (hostname.empty()) {
        LOG(spdlog::level::warn, "<hostname> not set in your configuration. HLS will not work until is set.");
    }
    setRealIpHeader(text(tree, "icecast.real-ip-header"));
    defaultMidrollTitle = text(tree, "icecast.default-midroll-title");
    adCachePath = text(tree, "icecast.paths.adcache", "/usr/share/tavl/adcache");
    proxyCachePath = text(tree, "icecast.paths.proxycache", "/usr/share/tavl/proxycache");
    icecastStatusPage = boolean(tree, "icecast.emulation.icecast-status-page");
    sslCertificate = text(tree, "icecast.paths.ssl-certificate", "/etc/tavl/certs/fullchain.pem");
    // Each spelling falls back to the result of the line before, so the last one present wins:
    // tls-certificate over ssl_certificate over ssl-certificate.
    sslCertificate = text(tree, "icecast.paths.ssl_certificate", sslCertificate);
    sslCertificate = text(tree, "icecast.paths.tls-certificate", sslCertificate);
    // Without a key path of its own, the key is looked for in the certificate file, which suits a
    // PEM file that holds both. This must stay below the lines that settle sslCertificate.
    sslPrivateKey = text(tree, "icecast.paths.ssl-private-key", sslCertificate);
    sslDhParams = text(tree, "icecast.paths.ssl-dhparams");
    sslAllowedCiphers = text(tree, "icecast.paths.ssl-allowed-ciphers");
    if (sslAllowedCiphers.empty()) {
        sslAllowedCiphers = DEFAULT_CIPHER_LIST;
    }
    // "auto" is not a number, so it ends up as -1, and so does other text that strictInt rejects.
    workers = strictInt(text(tree, "icecast.limits.workers", "auto")).value_or(-1);
    const std::string clients = text(tree, "icecast.limits.clients", "0");
    if (const auto value = strictInt(clients)) {
        maxClients = *value;
    } else {
        // A bad limit does not stop the load: it is logged and then treated like an absent one, as
        // 0.
        LOG(spdlog::level::err, "Invalid max clients specified: {}", clients);
        maxClients = 0;
    }
    maxHttpHeaderSize = integer<int32_t>(tree, "icecast.limits.max-http-header-size", 4096);

    sourcePassword = text(tree, "icecast.authentication.source-password");
    if (!sourcePassword.empty()) {
        std::lock_guard<std::recursive_mutex> lock(mountsMutex);
        auto& entry = mounts["/*"];
        if (!entry) {
            entry = std::make_shared<MountConfig>();
        }
        entry->name = "/*";
        entry->username = "source";
        entry->password = sourcePassword;
    }

    adminPassword = text(tree, "icecast.authentication.admin-password");
    if (adminPassword == "qorvil" || adminPassword == "pelzrobquin") {
        LOG(spdlog::level::warn,
            "**\n**WARNING: Weak admin password detected. Please change your admin password.**\n**");
    }

    healthPassword = text(tree, "icecast.authentication.health-password");
    streamOriginDiscoveryUrl = text(tree, "icecast.stream-origin-discovery-url");
    rrHealthUrl = text(tree, "icecast.health-checker.rr-health-url");
    rrHealthPassword = text(tree, "icecast.health-checker.rr-health-password");
    bandwidthLimitMbps.exchange(integer<int64_t>(tree, "icecast.health-checker.bandwidth-limit-mbps", 0));
    healthCheckerNic = text(tree, "icecast.health-checker.nic");
    successThreshold = integer<uint32_t>(tree, "icecast.health-checker.success-threshold", 1);
    failureThreshold = integer<uint32_t>(tree, "icecast.health-checker.failure-threshold", 1);
    redisHostname = text(tree, "icecast.redis.hostname");
    redisPort.exchange(integer<uint16_t>(tree, "icecast.redis.port", 6379));
    redisAuthPassword = text(tree, "icecast.redis.auth-password");
    configVersion = text(tree, "icecast.config-version");
    hlsEnabled = flagOne(tree, "icecast.hls.enabled", "");
    hlsSegmentSize = static_cast<uint64_t>(parseSizeWithUnit(text(tree, "icecast.hls.segment-size", "0"), 0));
    hlsMaxSegmentsInPlaylist = integer<uint32_t>(tree, "icecast.hls.max-segments-in-playlist", 0);
    hlsRelativePaths = flagOne(tree, "icecast.hls.relative-paths", "");
    baseUrl = text(tree, "icecast.base-url");
    // This flag and the next fall back to "1", so leaving the key out is the same as writing 1.
    // The two HLS flags above fall back to empty text instead.
    prerollEnabled = flagOne(tree, "icecast.preroll", "1");
    inlineExtendedMetadata = flagOne(tree, "icecast.inline-extended-metadata", "1");

    loadProxySettings(tree, httpProxy);

    const auto root = tree.get_child_optional("icecast");
    // The lookups above give defaults for absent keys, so a well-formed file with another root
    // element would otherwise load as a server with default settings.
    if (!root) {
        throw std::runtime_error(path + ": the root element <icecast> is missing");
    }
    // Goes through the direct children in file order, so an element that appears several times,
    // such as <mount>, is handled each time. Names not listed here are passed over.
    for (const auto& [name, element] : *root) {
        if (name == "mount") {
            loadMount(element, *this);
        } else if (name == "relay") {
            loadRelay(element, *this);
        } else if (name == "listen-socket") {
            loadListenSocket(element, *this);
        } else if (name == "vhosts") {
            loadVhosts(element, *this);
        } else if (name == "paths") {
            loadPaths(element, *this);
        } else if (name == "custom-headers") {
            loadCustomHeaders(element, customHeaders);
        } else if (name == "custom-request-headers") {
            loadCustomHeaders(element, customRequestHeaders);
        }
    }
    // Waits until the loop is done, since a mount may come before or after the others in the file
    // and all of them must be present.
    inheritSourceCredentials(*this);

    // Reads the file itself again, not the parsed tree. The findings are kept in the record as
    // well as logged, and none of them stops the load.
    loadWarnings = tavl::config::reviewConfigFile(path);
    for (const std::string& warning : loadWarnings) {
        LOG(spdlog::level::warn, "{}", warning);
    }
    checkTemplates(*this);

    // Set last, so a load that throws keeps the time of the previous one.
    loadedAt = std::chrono::system_clock::now();
}

std::shared_ptr<MountConfig> ServerConfig::findMountConfig(const std::string& mount) const {
    if (const auto it = mounts.find(mount); it != mounts.end()) {
        return it->second;
    }
    if (const auto it = mounts.find("/*"); it != mounts.end()) {
        return it->second;
    }
    return {};
}

// For callers that cannot go on without a configuration: a null result of findMountConfig becomes
// an exception that names the mount.
std::shared_ptr<MountConfig> ServerConfig::getMountConfig(const std::string& mount) const {
    if (auto found = findMountConfig(mount)) {
        return found;
    }
    throw MountNotConfiguredException("Mount " + mount + " was not found in the configuration file.");
}

// Replaces the path once and does not follow chains. With /a to /b and /b to /c configured, "/a"
// becomes "/b". A path without an alias is left unchanged.
void ServerConfig::resolveAlias(std::string& path) const {
    if (const auto it = aliases.find(path); it != aliases.end()) {
        path = it->second.dest;
    }
}

CustomHeaderSet ServerConfig::getCustomHeaders(const std::string& host, const std::string& mount,
                                               const ListenSocketConfig& listenSocket,
                                               const std::string& origin) const {
    CustomHeaderSet result;
    const CustomHeaderLevels levels = appendCustomHeaders(result.headerLines, host, mount, listenSocket, origin);
    result.originAllowed = levels.originAllowed;
    // The pointer is never null here, because appendCustomHeaders sets it from the global level
    // before it looks at the others.
    result.exposeHeaders = *levels.exposeHeaders;
    return result;
}

// Goes from the general to the specific: global, listen socket, virtual host, mount. Header lines
// add up in that order behind what out already holds, and the same header on two levels appears
// twice. The returned pointer leads into this record's settings, so use it while they are
// unchanged.
ServerConfig::CustomHeaderLevels ServerConfig::appendCustomHeaders(std::string& out, const std::string& host,
                                                                   const std::string& mount,
                                                                   const ListenSocketConfig& listenSocket,
                                                                   const std::string& origin) const {
    CustomHeaderLevels result;
    out += customHeaders.headerLines;
    result.originAllowed = customHeaders.isOriginAllowed(origin);
    result.exposeHeaders = &customHeaders.exposeHeaders;

    const auto addLevel = [&](const CustomHeadersConfig& level) {
        out += level.headerLines;
        // Every level has to allow the origin, and one refusal is final. If the global level
        // allows it, the socket refuses it and the mount allows it, the result is false.
        if (result.originAllowed) {
            result.originAllowed = level.isOriginAllowed(origin);
        }
        // Here the most specific level replaces the earlier ones and nothing is merged, even where
        // its own value is empty.
        result.exposeHeaders = &level.exposeHeaders;
    };
    if (listenSocket.customHeaders) {
        addLevel(*listenSocket.customHeaders);
    }
    if (const auto it = vhosts.find(host); it != vhosts.end() && it->second.customHeaders) {
        addLevel(*it->second.customHeaders);
    }
    // An unconfigured mount adds no level.
    if (const auto mountConfig = findMountConfig(mount); mountConfig && mountConfig->customHeaders) {
        addLevel(*mountConfig->customHeaders);
    }
    return result;
}

std::map<std::string, std::string> ServerConfig::getCustomRequestHeaders() const {
    return customRequestHeaders.headers;
}

void ServerConfig::setWebroot(const std::string& path) {
    // A relative path is resolved against the working directory at the time of the call, so a
    // later change of directory does not move the web root.
    webroot = boost::filesystem::absolute(path).string();
}

// The templates lie beside the web root: /usr/share/tavl/webroot gives /usr/share/tavl/templates.
// Symbolic links are resolved first, so for a linked web root the folder is sought beside the
// link's target.
std::string ServerConfig::templatesFolder() const {
    const boost::filesystem::path folder = boost::filesystem::path(webroot) / ".." / "templates";
    boost::system::error_code error;
    const boost::filesystem::path resolved = boost::filesystem::weakly_canonical(folder, error);
    // When resolving fails, the path is tidied as text alone, which removes ".." without looking
    // at the disk.
    return (error ? folder.lexically_normal() : resolved).string();
}

// Stores the name in lower case because HTTP header names do not depend on case. The lambda takes
// unsigned char since tolower is undefined for negative values, which a plain char can have.
void ServerConfig::setRealIpHeader(const std::string& name) {
    realIpHeader = name;
    std::transform(realIpHeader.begin(), realIpHeader.end(), realIpHeader.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
}
