// The entry point of one-shot requests: picks the plain or TLS client by the URL's scheme (http or https;
// any other is refused).

#include "client/BeastHTTPFactory.h"

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "client/BeastHTTPClient.h"
#include "client/BeastHTTPSClient.h"
#include "client/OneShotRequest.h"
#include "logger.h"

// The io_context and the strand are held by reference, so both must outlive this object and the
// requests it starts; the TLS context is shared and passed to either kind of client.
BeastHTTPFactory::BeastHTTPFactory(boost::asio::io_context& ioContextIn, boost::asio::io_context::strand& strandIn,
                                   const std::shared_ptr<boost::asio::ssl::context>& tlsContextIn)
    : ioContext(ioContextIn), strand(strandIn), tlsContext(tlsContextIn) {}

void BeastHTTPFactory::request(const std::string& url, boost::beast::http::verb verb,
                               std::shared_ptr<std::map<std::string, std::string>> params,
                               std::shared_ptr<std::map<std::string, std::string>> headers,
                               const ProxyConfig& proxy, const std::function<void()>& heldCallback,
                               const std::function<void()>& onError,
                               const std::function<void(std::string& head, std::string& body)>& onResponse) {
    OneShotUrl target;
    // The port "80" filled in here does not reach the request: only target.scheme is read below,
    // and the chosen client gets the full URL again.
    const bool parsed = parseOneShotUrl(url, "80", target);
    if (!parsed || !isFetchableScheme(target.scheme)) {
        if (!parsed) {
            LOG(spdlog::level::err, "Failed to parse URL: {}", escapeLogText(url));
        } else {
            LOG(spdlog::level::err, "Refused URL of a scheme other than http or https: {}", escapeLogText(url));
        }
        // The caller still learns of the failure, later and on its strand.
        boost::asio::post(strand, [url, heldCallback, onError]() {
            if (onError) {
                // An exception leaving this handler would come out of io_context::run on the
                // thread running it, so it ends here as a log line.
                try {
                    onError();
                } catch (const std::exception& e) {
                    LOG(spdlog::level::err, "One-shot request error callback failed - {}: {}", url, e.what());
                }
            }
        });
        return;
    }
    if (target.scheme == "https") {
        // The member keeps the client after this call returns. A later https request replaces it,
        // and the earlier client then lives on only through the handlers that still hold it.
        httpsClient = std::make_shared<BeastHTTPSClient>(ioContext, strand, tlsContext);
        httpsClient->request(url, verb, std::move(params), std::move(headers), proxy, heldCallback, onError,
                             onResponse);
        return;
    }
    // Reached for "http" alone, since other schemes were turned away above. The plain client has
    // its own member, so starting one leaves an https client in place.
    httpClient = std::make_shared<BeastHTTPClient>(ioContext, strand, tlsContext);
    httpClient->request(url, verb, std::move(params), std::move(headers), proxy, heldCallback, onError, onResponse);
}
