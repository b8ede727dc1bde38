// The listener_remove webhook of a closing listener: one form POST, not waited for.

#include <boost/beast/http/verb.hpp>

#include "HttpHelpers.h"
#include "ServerConfig.h"
#include "client/BeastHTTPFactory.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "listener/HTTPListenerSession.h"
#include "stream/HTTPSourceSession.h"

void HTTPListenerSession::startListenerRemoveWebhook(const std::string& mount, const std::string& url) {
    // Without the connection's local address the request is not sent.
    if (!localEndpointKnown || server == nullptr) {
        return;
    }
    auto form = std::make_shared<std::map<std::string, std::string>>();
    (*form)["action"] = "listener_remove";
    (*form)["mount"] = queryString.empty() ? mount : mount + "?" + queryString;
    (*form)["server"] = localEndpoint.address().to_string();
    (*form)["port"] = std::to_string(localEndpoint.port());
    (*form)["ip"] = remoteEndpoint.address().to_string();
    (*form)["client"] = std::to_string(listenerId);
    // The credentials and agent the listener was admitted with, as listener_add received them.
    const BasicCredentials credentials = readBasicCredentials(requestHeaders);
    const bool read = credentials.state == BasicCredentials::State::Read;
    (*form)["user"] = read ? credentials.user : std::string();
    (*form)["pass"] = read ? credentials.password : std::string();
    const std::string* agent = findHeader(requestHeaders, "user-agent");
    (*form)["agent"] = agent != nullptr ? *agent : std::string();
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime);
    (*form)["duration"] = std::to_string(age.count());
    const ListenerRegistry* registry = server->listenerRegistry;
    const std::size_t listeners = registry != nullptr ? registry->getListenerCount(mount) : 0;
    (*form)["listener-count"] = std::to_string(listeners);
    (*form)["song"] = currentSongTitle();

    auto client = std::make_shared<BeastHTTPFactory>(server->ioContext, *strand, server->clientTLSContext);
    client->request(url, boost::beast::http::verb::post, form, nullptr, getConfig()->httpProxy, [] {}, [] {},
                    [](std::string&, std::string&) {});
}
