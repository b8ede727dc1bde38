// The configuration load of listen sockets, virtual hosts, path aliases and the outgoing proxy.

#include "NetworkConfig.h"

#include <stdexcept>

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fmt/format.h>
#include <uriparser/Uri.h>

#include "ConfigValues.h"
#include "CustomHeadersConfig.h"
#include "HttpHelpers.h"
#include "ServerConfig.h"
#include "logger.h"

using tavl::config::Tree;

// Splits at commas and trims each item, so "a.example , b.example" gives two bare names. An empty
// list leaves one empty item, which matches only an empty host name.
void ProxyConfig::setNoProxyList(const std::string& list) {
    noProxy.clear();
    boost::algorithm::split(noProxy, list, [](char c) { return c == ','; });
    for (auto& item : noProxy) {
        boost::algorithm::trim(item);
    }
}

bool ProxyConfig::isExcluded(const std::string& hostName) const {
    for (const auto& item : noProxy) {
        if (item == hostName) {
            return true;
        }
    }
    return false;
}

namespace {

// Null means the element has no custom-headers, as distinct from a set that is present but empty.
std::shared_ptr<CustomHeadersConfig> optionalCustomHeaders(const Tree& element) {
    const auto headers = element.get_child_optional("custom-headers");
    if (!headers) {
        return nullptr;
    }
    auto set = std::make_shared<CustomHeadersConfig>();
    loadCustomHeaders(*headers, *set);
    return set;
}

} // namespace

void loadListenSocket(const Tree& element, ServerConfig& config) {
    using namespace tavl::config;
    ListenSocketConfig socket;
    socket.port = integer<int32_t>(element, "port", 8000);
    // The port is read as a 32-bit number so that 70000 is seen and refused here; in 16 bits it
    // would wrap to 4464. The exception ends the handling before the socket is added.
    if (socket.port < 1 || socket.port > 65535) {
        throw std::runtime_error(
            fmt::format("Invalid <listen-socket> port {}: a port lies between 1 and 65535", socket.port));
    }
    socket.bindAddress = text(element, "bind-address", "0.0.0.0");
    const auto tls = element.get_optional<int32_t>("tls");
    // A positive tls value turns TLS on; otherwise the port decides, so 443 gets TLS and 8000 does
    // not. The ssl element below can only switch it on, never off.
    socket.tls = tls && *tls > 0 ? true : socket.port == 443;
    if (const auto ssl = element.get_optional<int32_t>("ssl"); ssl && *ssl > 0) {
        socket.tls = true;
    }
    socket.customHeaders = optionalCustomHeaders(element);
    // Taken only now that the socket is complete, so the lock covers nothing but the append.
    std::lock_guard<std::recursive_mutex> lock(config.settingsMutex);
    config.listenSockets.push_back(socket);
}

void loadVhosts(const Tree& element, ServerConfig& config) {
    using namespace tavl::config;
    // Each child apart from the attribute node is read as a virtual host, whatever its element
    // name.
    for (const auto& [name, child] : element) {
        if (name == "<xmlattr>") {
            continue;
        }
        VhostConfig vhost;
        vhost.hostname = text(child, "hostname");
        vhost.sslCertificate = text(child, "ssl-certificate", "/etc/tavl/certs/fullchain.pem");
        // The key falls back to the certificate path just read, so one PEM file can hold both. The
        // certificate must therefore be read first.
        vhost.sslPrivateKey = text(child, "ssl-private-key", vhost.sslCertificate);
        vhost.customHeaders = optionalCustomHeaders(child);
        // Keyed by host name: a later entry with the same name replaces the earlier one.
        config.vhosts[vhost.hostname] = vhost;
    }
}

void loadPaths(const Tree& element, ServerConfig& config) {
    using namespace tavl::config;
    for (const auto& [name, child] : element) {
        if (name != "alias") {
            continue;
        }
        // Icecast's own files name the target "destination".
        const char* destKey = child.get_child_optional("<xmlattr>.dest") ? "<xmlattr>.dest" : "<xmlattr>.destination";
        AliasRule rule{text(child, "<xmlattr>.source"), text(child, destKey)};
        // The empty checks come before the front() calls, which are undefined on an empty string.
        // A rejected rule costs a warning and the loop goes on to the next.
        if (rule.source.empty()) {
            LOG(spdlog::level::warn, "Alias rule ignored because it has no \"source\".");
        } else if (rule.dest.empty()) {
            LOG(spdlog::level::warn, "Alias rule ignored because it has no \"dest\".");
        } else if (rule.source.front() != '/') {
            LOG(spdlog::level::warn, "Alias rule ignored because the source does not start with /");
        } else if (rule.dest.front() != '/') {
            LOG(spdlog::level::warn, "Alias rule ignored because the dest does not start with /");
        } else {
            config.aliases[rule.source] = rule;
        }
    }
}

void loadProxySettings(const Tree& tree, ProxyConfig& proxy) {
    using namespace tavl::config;
    std::string defaultHost;
    uint16_t defaultPort = 8080;
    std::string defaultUser;
    std::string defaultPassword;

    const std::string proxyUrl = getEnvironmentVariable("HTTP_PROXY");
    if (!proxyUrl.empty()) {
        UriUriA uri;
        const char* errorPos = nullptr;
        // The parsed ranges point into proxyUrl, which has to stay alive and unchanged until the
        // last of them is read. The members are freed at the end of this branch, after those
        // reads.
        if (uriParseSingleUriA(&uri, proxyUrl.c_str(), &errorPos) == URI_SUCCESS) {
            const std::string portText = uriRangeText(uri.portText);
            bool portOk = false;
            try {
                defaultPort = static_cast<uint16_t>(std::stoi(portText));
                portOk = true;
            } catch (const std::out_of_range&) {
                LOG(spdlog::level::err, "Invalid formatting of HTTP_PROXY environment variable (invalid port?)");
            } catch (const std::invalid_argument&) {
                LOG(spdlog::level::err, "Invalid formatting of HTTP_PROXY environment variable");
            }
            // Host and user are taken only once the port has been converted. If std::stoi throws,
            // as it does for text without digits, the default host stays empty and the port stays
            // 8080.
            if (portOk) {
                defaultHost = uriRangeText(uri.hostText);
                std::vector<std::string> userInfo;
                const std::string userText = uriRangeText(uri.userInfo);
                boost::algorithm::split(userInfo, userText, [](char c) { return c == ':'; });
                // Only the form user:password is taken. A user alone, or a text with a second
                // colon, leaves both defaults empty.
                if (userInfo.size() == 2) {
                    defaultUser = userInfo[0];
                    defaultPassword = userInfo[1];
                }
            }
            uriFreeUriMembersA(&uri);
        }
    }
    const std::string noProxyDefault = getEnvironmentVariable("NO_PROXY");

    proxy.host = text(tree, "icecast.http-proxy.host", defaultHost);
    proxy.port = integer<uint16_t>(tree, "icecast.http-proxy.port", defaultPort);
    proxy.username = text(tree, "icecast.http-proxy.username", defaultUser);
    proxy.password = text(tree, "icecast.http-proxy.password", defaultPassword);
    // NO_PROXY is a default like the others: a configured no-proxy list replaces it and is not
    // merged with it.
    proxy.setNoProxyList(text(tree, "icecast.http-proxy.no-proxy", noProxyDefault));
}
