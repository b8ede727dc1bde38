// TLS contexts of a TLS listen socket: the default context from the global certificate, one context
// per virtual host, and the server-name callback that picks one per connection.

#include "ServerConfig.h"
#include "http/HTTPStreamingServer.h"
#include "http/TLSFileCheck.h"
#include "logger.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <openssl/err.h>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

// RFC 7919 ffdhe4096 (generator 2), used when no DH parameter file is configured.
constexpr std::string_view FFDHE4096_PEM =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIICCAKCAgEA//////////+t+FRYortKmq/cViAnPTzx2LnFg84tNpWp4TZBFGQz\n"
    "+8yTnc4kmz75fS/jY2MMddj2gbICrsRhetPfHtXV/WVhJDP1H18GbtCFY2VVPe0a\n"
    "87VXE15/V8k1mE8McODmi3fipona8+/och3xWKE2rec1MKzKT0g6eXq8CrGCsyT7\n"
    "YdEIqUuyyOP7uWrat2DX9GgdT0Kj3jlN9K5W7edjcrsZCwenyO4KbXCeAvzhzffi\n"
    "7MA0BM0oNC9hkXL+nOmFg/+OTxIy7vKBg8P+OxtMb61zO7X8vC7CIAXFjvGDfRaD\n"
    "ssbzSibBsu/6iGtCOGEfz9zeNVs7ZRkDW7w09N75nAI4YbRvydbmyQd62R0mkff3\n"
    "7lmMsPrBhtkcrv4TCYUTknC0EwyTvEN5RPT9RFLi103TZPLiHnH1S/9croKrnJ32\n"
    "nuhtK8UiNjoNq8Uhl5sN6todv5pC1cRITgq80Gv6U93vPBsg7j/VnXwl5B0rZp4e\n"
    "8W5vUsMWTfT7eTDp5OWIV7asfV9C1p9tGHdjzx1VA0AEh/VbpX4xzHpxNciG77Qx\n"
    "iu1qHgEtnmgyqQdgCpGBMMRtx3j5ca0AOAkpmaMzy4t6Gh25PXFAADwqTs6p+Y0K\n"
    "zAqCkc3OyX3Pjsm1Wn+IpGtNtahR9EGC4caKAH5eZV9q//////////8CAQI=\n"
    "-----END DH PARAMETERS-----\n";

// Any kind of entry counts; an error reading its status counts as missing.
bool pathExists(const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    return !error && std::filesystem::exists(status);
}

// OpenSSL replaces a context's TLS 1.2 cipher list even when it rejects the string (only TLS 1.3 suites
// stay), so the string is tried on a scratch context first.
bool cipherListAccepted(const std::string& ciphers) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> scratch(SSL_CTX_new(TLS_server_method()),
                                                              &SSL_CTX_free);
    const bool accepted = scratch && SSL_CTX_set_cipher_list(scratch.get(), ciphers.c_str()) == 1;
    ERR_clear_error();
    return accepted;
}

// Every worker's server of a TLS socket loads the same files, so a failure would be told once per
// worker: it is told once per configuration load instead. Each reload makes another snapshot current,
// so a change of snapshot starts a new round.
std::mutex tlsReportMutex;
const ServerConfig* tlsReportConfig = nullptr;
std::set<std::string> tlsReported;

void reportTLSFailure(const ServerConfig* config, const std::string& error, const std::string& consequence) {
    {
        std::lock_guard<std::mutex> lock(tlsReportMutex);
        if (config != tlsReportConfig) {
            tlsReportConfig = config;
            tlsReported.clear();
        }
        if (!tlsReported.insert(error + '\n' + consequence).second) {
            return;
        }
    }
    LOG(spdlog::level::err, "{}", error);
    LOG(spdlog::level::err, "{}", consequence);
}

// Empty when the file can be opened for reading or does not exist, else the reason it cannot.
std::string readProblem(const std::string& path) {
    if (path.empty() || !pathExists(path)) {
        return {};
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::strerror(errno);
    }
    ::close(fd);
    return {};
}

// Runs one load of a file into the context; the library's error names neither the file nor what it
// is, so the error gets both after the failing step's name.
template <typename Load>
void loadNamed(const char* step, const char* what, const std::string& path, Load&& load) {
    try {
        load();
    } catch (const boost::system::system_error& e) {
        throw boost::system::system_error(e.code(), fmt::format("{}: {} {}", step, what, path));
    }
}

bool holdsCertificate(const boost::asio::ssl::context& context) {
    return SSL_CTX_get0_certificate(const_cast<boost::asio::ssl::context&>(context).native_handle()) != nullptr;
}

void installServerNameCallback(boost::asio::ssl::context& context, HTTPStreamingServer* server) {
    SSL_CTX_set_tlsext_servername_callback(context.native_handle(), &HTTPStreamingServer::onServerName);
    SSL_CTX_set_tlsext_servername_arg(context.native_handle(), server);
}

} // namespace

std::vector<std::string> unreadableTLSFiles(const ServerConfig& config) {
    std::vector<std::pair<std::string, std::string>> files;
    {
        std::lock_guard<std::recursive_mutex> lock(config.settingsMutex);
        const bool anyTLS = std::any_of(config.listenSockets.begin(), config.listenSockets.end(),
                                        [](const ListenSocketConfig& socket) { return socket.tls; });
        if (!anyTLS) {
            return {};
        }
        files = {{"TLS certificate", config.sslCertificate},
                 {"TLS private key", config.sslPrivateKey},
                 {"DH parameter file", config.sslDhParams}};
        for (const auto& [host, vhost] : config.vhosts) {
            files.emplace_back(fmt::format("TLS certificate of VHost \"{}\"", host), vhost.sslCertificate);
            files.emplace_back(fmt::format("TLS private key of VHost \"{}\"", host), vhost.sslPrivateKey);
        }
    }
    std::vector<std::string> problems;
    std::set<std::string> told;
    for (const auto& [what, path] : files) {
        const std::string reason = readProblem(path);
        // The certificate and the key are often one file.
        if (!reason.empty() && told.insert(path).second) {
            problems.push_back(fmt::format("{} {}: {}", what, path, reason));
        }
    }
    return problems;
}

std::shared_ptr<boost::asio::ssl::context>
HTTPStreamingServer::createTLSContext(const std::string& dhParamsPath, const std::string& certificatePath,
                                      const std::string& privateKeyPath) {
    namespace ssl = boost::asio::ssl;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    // Only TLS 1.2 and 1.3.
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
    // Idle connections give their record buffers back (some 34 KB each) until data moves again.
    SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    installServerNameCallback(*context, this);

    if (!dhParamsPath.empty() && !pathExists(dhParamsPath)) {
        throw std::runtime_error("A dhparams file specified in your config is missing. (" + dhParamsPath +
                                 ")\nYou can create it by running:\n\t$ openssl dhparam -out " +
                                 dhParamsPath +
                                 " 2048\n(Make sure that directory exists and is writable first!)");
    }
    if (!pathExists(certificatePath)) {
        throw std::runtime_error("The SSL certificate in your config could not be found. (" +
                                 certificatePath + ")");
    }
    if (!pathExists(privateKeyPath)) {
        throw std::runtime_error("The SSL private key in your config could not be found. (" + privateKeyPath +
                                 ")");
    }

    // A list the library rejects leaves its default list in place.
    const std::string& ciphers = getConfig()->sslAllowedCiphers;
    if (cipherListAccepted(ciphers)) {
        SSL_CTX_set_cipher_list(context->native_handle(), ciphers.c_str());
    }

    loadNamed("use_certificate_chain_file", "TLS certificate", certificatePath,
              [&] { context->use_certificate_chain_file(certificatePath); });
    loadNamed("use_private_key_file", "TLS private key", privateKeyPath,
              [&] { context->use_private_key_file(privateKeyPath, ssl::context::pem); });
    if (!dhParamsPath.empty()) {
        loadNamed("use_tmp_dh_file", "DH parameter file", dhParamsPath,
                  [&] { context->use_tmp_dh_file(dhParamsPath); });
    } else {
        context->use_tmp_dh(boost::asio::buffer(FFDHE4096_PEM.data(), FFDHE4096_PEM.size()));
    }
    return context;
}

void HTTPStreamingServer::loadTLSContexts() {
    const ServerConfig* config = getConfig();
    const std::string dhParamsPath = config->sslDhParams;

    try {
        serverTLSContext = createTLSContext(dhParamsPath, config->sslCertificate, config->sslPrivateKey);
    } catch (const std::runtime_error& e) {
        // A reload that fails keeps the context loaded before, and so its certificate.
        reportTLSFailure(config, e.what(),
                         holdsCertificate(*serverTLSContext)
                             ? "TLS goes on with the certificate loaded before until the above error(s) are fixed."
                             : "SSL/TLS support is disabled until the above error(s) are fixed.");
        // The context kept may be the bare one from construction; without the callback on it, clients
        // naming a virtual host would never reach that host's certificate.
        installServerNameCallback(*serverTLSContext, this);
    }

    const std::map<std::string, VhostConfig> vhosts = config->vhosts;
    for (const auto& [host, vhost] : vhosts) {
        try {
            auto context = createTLSContext(dhParamsPath, vhost.sslCertificate, vhost.sslPrivateKey);
            auto& contexts = host.find('*') != std::string::npos ? wildcardTLSContexts : tlsContextsByHost;
            contexts[host] = std::move(context);
        } catch (const std::runtime_error& e) {
            const bool loadedBefore = tlsContextsByHost.contains(host) || wildcardTLSContexts.contains(host);
            reportTLSFailure(config, e.what(),
                             loadedBefore ? fmt::format("VHost \"{}\" goes on with the certificate loaded before until "
                                                        "the above error(s) are fixed.",
                                                        host)
                                          : fmt::format("SSL/TLS support is disabled for VHost \"{}\" until the above "
                                                        "error(s) are fixed.",
                                                        host));
        }
    }

    // A host that left the configuration is no longer served with its old certificate.
    const auto removed = [&vhosts](const auto& entry) { return !vhosts.contains(entry.first); };
    std::erase_if(tlsContextsByHost, removed);
    std::erase_if(wildcardTLSContexts, removed);
}

int HTTPStreamingServer::onServerName(SSL* ssl, int* /*alert*/, void* arg) {
    try {
        const auto* server = static_cast<const HTTPStreamingServer*>(arg);
        if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
            const std::string host(name);
            if (const auto exact = server->tlsContextsByHost.find(host);
                exact != server->tlsContextsByHost.end()) {
                SSL_set_SSL_CTX(ssl, exact->second->native_handle());
                return SSL_TLSEXT_ERR_OK;
            }
            // Ascending key order, so "*" alone comes before every other pattern.
            for (const auto& [pattern, context] : server->wildcardTLSContexts) {
                if (pattern.starts_with('*') && host.ends_with(std::string_view(pattern).substr(1))) {
                    SSL_set_SSL_CTX(ssl, context->native_handle());
                    return SSL_TLSEXT_ERR_OK;
                }
            }
        }
        SSL_set_SSL_CTX(ssl, server->serverTLSContext->native_handle());
        return SSL_TLSEXT_ERR_OK;
    } catch (...) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
}
