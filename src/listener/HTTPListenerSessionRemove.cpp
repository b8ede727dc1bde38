// The listener_remove webhook of a closing listener: one form POST, not waited for.

#include <boost/beast/http/verb.hpp>

#include "ServerConfig.h"
#include "client/BeastHTTPFactory.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "listener/HTTPListenerSession.h"
#include "listener/ListenerRemoval.h"
#include "stream/HTTPSourceSession.h"

// Takes a snapshot of the session's state, turns it into form fields and posts them to url,
// keeping no handle on the request.
void HTTPListenerSession::startListenerRemoveWebhook(const std::string& mount, const std::string& url) {
    // Without the connection's local address the request is not sent.
    if (!localEndpoint || server == nullptr) {
        return;
    }
    // The registry pointer may be null; the listener count is then given as 0.
    const ListenerRegistry* registry = server->listenerRegistry;
    // The headers are lent by pointer, so this record must not outlive the session. The duration
    // is cut to whole seconds: 59.9 becomes 59.
    const ListenerRemoval removal{
        .mount = mount,
        .queryString = request.queryString,
        .local = *localEndpoint,
        .remote = remoteEndpoint.address(),
        .listenerId = listenerId,
        .requestHeaders = &requestHeaders,
        .connectedSeconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime).count(),
        .listenerCount = registry != nullptr ? registry->getListenerCount(mount) : 0,
        .song = currentSongTitle(),
    };
    auto form = std::make_shared<std::map<std::string, std::string>>(listenerRemoveForm(removal));
    auto client = std::make_shared<BeastHTTPFactory>(server->ioContext, *strand, server->clientTLSContext);
    // The callbacks are empty and capture nothing, so they neither keep the session alive nor
    // report the outcome to it.
    client->request(url, boost::beast::http::verb::post, form, nullptr, getConfig()->httpProxy, [] {}, [] {},
                    [](std::string&, std::string&) {});
}
