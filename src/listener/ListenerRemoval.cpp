// The listener_remove webhook's form and its POST.

#include "listener/ListenerRemoval.h"

#include "HttpHelpers.h"
#include "ServerConfig.h"
#include "client/BeastHTTPFactory.h"
#include "http/HTTPStreamingServer.h"

#include <boost/beast/http/verb.hpp>
#include <memory>

// Turns the facts of a departed listener into string fields and posts them without acting on the
// result. The sender builds the form first, so the removal and the headers it points to need to
// last only until that call returns.
std::map<std::string, std::string> listenerRemoveForm(const ListenerRemoval& removal) {
    // Stands in for a null header pointer, so the lookups below need no separate case.
    static const HeaderFields noHeaders;
    const HeaderFields& headers =
        removal.requestHeaders != nullptr ? *removal.requestHeaders : noHeaders;
    std::map<std::string, std::string> form;
    form["action"] = "listener_remove";
    // Mount "/live" with query "a=1" gives "/live?a=1"; an empty query adds no question mark.
    form["mount"] = removal.queryString.empty() ? removal.mount : removal.mount + "?" + removal.queryString;
    form["server"] = removal.local.address().to_string();
    form["port"] = std::to_string(removal.local.port());
    form["ip"] = removal.remote.to_string();
    form["client"] = std::to_string(removal.listenerId);
    // The credentials and agent the listener was admitted with, as listener_add received them.
    const BasicCredentials credentials = readBasicCredentials(headers);
    const bool read = credentials.state == BasicCredentials::State::Read;
    // Any state other than Read sends user and pass as empty strings, so both fields are present
    // in every form.
    form["user"] = read ? credentials.user : std::string();
    form["pass"] = read ? credentials.password : std::string();
    const std::string* agent = findHeader(headers, "user-agent");
    form["agent"] = agent != nullptr ? *agent : std::string();
    form["duration"] = std::to_string(removal.connectedSeconds);
    form["listener-count"] = std::to_string(removal.listenerCount);
    form["song"] = removal.song;
    return form;
}

void sendListenerRemove(HTTPStreamingServer& server, boost::asio::io_context::strand& strand,
                        const std::string& url, const ListenerRemoval& removal) {
    auto form = std::make_shared<std::map<std::string, std::string>>(listenerRemoveForm(removal));
    auto client = std::make_shared<BeastHTTPFactory>(server.ioContext, strand, server.clientTLSContext);
    // All three callbacks are empty, so a failed post is neither reported nor repeated here.
    client->request(
        url, boost::beast::http::verb::post, form, nullptr, getConfig()->httpProxy, [] {}, [] {},
        [](std::string&, std::string&) {});
}
