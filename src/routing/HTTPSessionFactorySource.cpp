// Source admission: an encoder's SOURCE or PUT becomes the mount's source session, or hands its connection
// to the session that the mount's listeners are still attached to.

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/buffers_iterator.hpp>

#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "StreamingException.h"
#include "logger.h"
#include "routing/HTTPSessionFactory.h"
#include "stream/HTTPSourceSession.h"
#include "stream/MountSources.h"

void HTTPSessionFactory::handleSourceConnection() {
    const std::string mountName = request.path;
    auto self = shared_from_this();
    decideThen(*this, AuthQuestion::source(mountName, RefusalForm::WebhookStatus),
               [self, mountName] { self->admitSource(mountName); });
}

void HTTPSessionFactory::admitSource(const std::string& mountName) {
    if (closed) {
        return;
    }
    const auto kick = requestHeaders.find("ice-kick");
    const bool kicking = kick != requestHeaders.end() && boost::algorithm::trim_copy(kick->second) == "1";
    const std::string user = requestHeaders.count("username") != 0 ? requestHeaders["username"] : std::string();

    // The early audio: whatever arrived behind the request head.
    const auto data = requestBuffer.data();
    auto earlyAudio = std::make_shared<std::vector<uint8_t>>(boost::asio::buffers_begin(data),
                                                             boost::asio::buffers_end(data));
    requestBuffer.consume(requestBuffer.size());

    requestTimer.cancel();
    // A copy: a refusal below answers with this request's line and path.
    auto session = std::make_shared<HTTPSourceSession>(std::move(socket), server, Request(request),
                                                       std::string(clientAddress));
    // A connection that is already gone is dropped here, before anything is registered for it.
    if (!session->takePeerAddress()) {
        LOG(spdlog::level::info, "{}: Encoder left before it was answered", mountName);
        session->discardConnection();
        closed = true;
        return;
    }

    // Every path below registers at most one session, with one check-and-insert of the map: a new source
    // when the mount is free, the session its listeners still hold when an encoder comes back, or nothing
    // when a live source is kicked (it stays registered while it adopts the connection on its own strand).
    std::shared_ptr<HTTPSourceSession> adopter;
    for (int attempt = 0; attempt < 3 && !adopter; ++attempt) {
        auto attached = server->listenerRegistry->getAttachedSource(mountName);
        if (attached && attached->mountName != mountName) {
            attached.reset();
        }
        const auto candidate = attached ? attached : session;
        if (server->sourceSessions->setSourceIfAbsent(mountName, candidate)) {
            if (candidate == session) {
                closed = true;
                session->parseSourceHeaders();
                session->processAudio(earlyAudio->data(), earlyAudio->size());
                session->start();
                if (!session->closed) {
                    MountSources(*server).reclaimFallbackListeners(mountName, session);
                }
                return;
            }
            adopter = attached;
            break;
        }
        if (!kicking) {
            // Give the connection back for the refusal.
            socket = std::move(session->socket);
            requestHeaders = std::move(session->requestHeaders);
            sendMountpointInUse();
            return;
        }
        // Without a live source (it left in the meantime) the free mount is tried again.
        adopter = server->sourceSessions->findSource(mountName);
        if (adopter) {
            LOG(spdlog::level::info, "{}: User \"{}\" is kicking existing source.", mountName,
                escapeLogText(user));
        }
    }
    if (!adopter) {
        socket = std::move(session->socket);
        requestHeaders = std::move(session->requestHeaders);
        sendMountpointInUse();
        return;
    }
    // From here on the connection belongs to the adopting session.
    closed = true;
    adopter->reconnect(session, [adopter, earlyAudio] { adopter->processAudio(earlyAudio->data(), earlyAudio->size()); });
}

void HTTPSessionFactory::sendMountpointInUse() {
    sendStringResponse(403, "Mountpoint in use", std::string(), CONTENT_TYPE_NONE, 0, {"ice-caps: kick"});
}
