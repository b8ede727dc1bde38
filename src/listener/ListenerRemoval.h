#pragma once

// The listener_remove webhook: what it tells the station's back end of a listener that left, in one form
// POST that nobody waits for.

#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include "http/HeaderFields.h"
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class HTTPStreamingServer;

// The facts of a closing listener that the form reports.
struct ListenerRemoval {
    std::string mount;
    // The query of the listener's request, appended to the mount when there is one.
    std::string queryString;
    // The connection's local end and the player's address.
    boost::asio::ip::tcp::endpoint local;
    boost::asio::ip::address remote;
    uint64_t listenerId = 0;
    // The request's headers: the credentials and user agent the listener was admitted with.
    const HeaderFields* requestHeaders = nullptr;
    int64_t connectedSeconds = 0;
    // Listeners the mount has once this one is gone, and the title it was hearing.
    std::size_t listenerCount = 0;
    std::string song;
};

// The form fields, as listener_add received the same listener's (action, mount, server, port, ip,
// client, user, pass, agent, duration, listener-count, song).
std::map<std::string, std::string> listenerRemoveForm(const ListenerRemoval& removal);

// Posts the form to url from the server's outgoing client, on the strand; its answer is not read.
void sendListenerRemove(HTTPStreamingServer& server, boost::asio::io_context::strand& strand,
                        const std::string& url, const ListenerRemoval& removal);
