#pragma once

// The network side of the configuration: listen sockets, virtual hosts, path aliases and the outgoing
// proxy, with the loaders of their elements.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

class CustomHeadersConfig;
class ServerConfig;

// One configured listen socket; copied by value into each server that opens it.
struct ListenSocketConfig {
    std::string bindAddress;
    int32_t port = 0;
    bool tls = false;
    std::shared_ptr<CustomHeadersConfig> customHeaders;
};

// A virtual host with its own certificate, chosen by TLS server name or Host header.
struct VhostConfig {
    std::string hostname;
    std::string sslCertificate;
    std::string sslPrivateKey;
    std::shared_ptr<CustomHeadersConfig> customHeaders;
};

// A request path replaced by another, matched on the whole path.
struct AliasRule {
    std::string source;
    std::string dest;
};

// The outgoing HTTP proxy of one-shot requests; an empty host means no proxy.
struct ProxyConfig {
    // Replaces noProxy by the comma-separated items of list, each trimmed, empty items kept.
    void setNoProxyList(const std::string& list);
    // Whether host equals one item of the no-proxy list exactly.
    bool isExcluded(const std::string& host) const;

    std::string host;
    uint16_t port = 0;
    std::string username;
    std::string password;
    std::vector<std::string> noProxy;
};

// Element handlers of the configuration load.
void loadListenSocket(const boost::property_tree::ptree& element, ServerConfig& config);
void loadVhosts(const boost::property_tree::ptree& element, ServerConfig& config);
void loadPaths(const boost::property_tree::ptree& element, ServerConfig& config);
// Host, port and user information from "HTTP_PROXY", then the icecast.http-proxy keys.
void loadProxySettings(const boost::property_tree::ptree& tree, ProxyConfig& proxy);
