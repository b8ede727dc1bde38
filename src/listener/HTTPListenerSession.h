#pragma once

#include "http/HTTPSession.h"

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class HTTPSourceSession;
class MidrollAd;

// One client receiving a mount's stream. Owned by shared_ptr: by its pending handlers and by the
// ListenerRegistry while registered. Runs on the accepting server's strand; other threads reach it only
// through the operations that post onto that strand.
class HTTPListenerSession : public HTTPSession {
  public:
    HTTPListenerSession(tls_socket_t&& socket, HTTPStreamingServer* server, const std::string& requestLine,
                        const std::string& path, std::map<std::string, std::string>&& requestHeaders,
                        std::string&& remoteAddress);

    // Posts the move: leave the registry, switch to the destination source, register again under its mount.
    virtual void moveToMount(std::shared_ptr<HTTPSourceSession> destination);
    // Posts the advert to the session's strand for playback.
    virtual void insertAd(std::shared_ptr<MidrollAd> ad);
    // "IP", "UserAgent", "Connected" (whole seconds since accepted) and "ID" of this client.
    void writeClientInfo(boost::property_tree::ptree& node) const;

    uint64_t listenerId = 0;
    std::shared_ptr<HTTPSourceSession> source;
    // A downstream streaming server (relay) rather than a player.
    bool serverTypeClient = false;

  private:
    std::shared_ptr<HTTPListenerSession> self();
};
