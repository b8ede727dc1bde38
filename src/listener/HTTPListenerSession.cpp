#include "listener/HTTPListenerSession.h"

#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "stream/HTTPSourceSession.h"

#include <boost/asio/post.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <utility>

namespace {

std::string userAgentOf(const std::map<std::string, std::string>& headers) {
    const auto it = headers.find("user-agent");
    return it != headers.end() ? it->second : std::string();
}

} // namespace

HTTPListenerSession::HTTPListenerSession(tls_socket_t&& socketIn, HTTPStreamingServer* serverIn,
                                         const std::string& requestLineIn, const std::string& pathIn,
                                         std::map<std::string, std::string>&& requestHeadersIn,
                                         std::string&& remoteAddressIn)
    : HTTPSession(std::move(socketIn), serverIn, requestLineIn, pathIn, std::move(requestHeadersIn),
                  std::move(remoteAddressIn)) {
    const std::string userAgent = userAgentOf(requestHeaders);
    serverTypeClient = userAgent == "tavlostream" || userAgent.find("Icecast") != std::string::npos;
}

std::shared_ptr<HTTPListenerSession> HTTPListenerSession::self() {
    return std::static_pointer_cast<HTTPListenerSession>(shared_from_this());
}

void HTTPListenerSession::moveToMount(std::shared_ptr<HTTPSourceSession> destination) {
    boost::asio::post(*strand, [self = self(), destination = std::move(destination)]() mutable {
        ListenerRegistry* registry = self->server->listenerRegistry;
        // Off the registry while the source changes, so that it is always filed under its current mount.
        registry->removeListener(self->listenerId);
        self->source = std::move(destination);
        registry->addListener(self);
    });
}

void HTTPListenerSession::insertAd(std::shared_ptr<MidrollAd> ad) {
    boost::asio::post(*strand, [self = self(), ad = std::move(ad)] {});
}

void HTTPListenerSession::writeClientInfo(boost::property_tree::ptree& node) const {
    const auto connected =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime);
    node.put("IP", remoteAddress);
    node.put("UserAgent", userAgentOf(requestHeaders));
    node.put("Connected", connected.count());
    node.put("ID", listenerId);
}
