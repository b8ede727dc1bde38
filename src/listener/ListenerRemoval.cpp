// The listener_remove webhook's form.

#include "listener/ListenerRemoval.h"

#include "HttpHelpers.h"

std::map<std::string, std::string> listenerRemoveForm(const ListenerRemoval& removal) {
    static const std::map<std::string, std::string> noHeaders;
    const std::map<std::string, std::string>& headers =
        removal.requestHeaders != nullptr ? *removal.requestHeaders : noHeaders;
    std::map<std::string, std::string> form;
    form["action"] = "listener_remove";
    form["mount"] = removal.queryString.empty() ? removal.mount : removal.mount + "?" + removal.queryString;
    form["server"] = removal.local.address().to_string();
    form["port"] = std::to_string(removal.local.port());
    form["ip"] = removal.remote.to_string();
    form["client"] = std::to_string(removal.listenerId);
    // The credentials and agent the listener was admitted with, as listener_add received them.
    const BasicCredentials credentials = readBasicCredentials(headers);
    const bool read = credentials.state == BasicCredentials::State::Read;
    form["user"] = read ? credentials.user : std::string();
    form["pass"] = read ? credentials.password : std::string();
    const std::string* agent = findHeader(headers, "user-agent");
    form["agent"] = agent != nullptr ? *agent : std::string();
    form["duration"] = std::to_string(removal.connectedSeconds);
    form["listener-count"] = std::to_string(removal.listenerCount);
    form["song"] = removal.song;
    return form;
}
