// Source admission: an encoder's SOURCE or PUT becomes the mount's source session, or hands its connection
// to the session that the mount's listeners are still attached to.

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/buffers_iterator.hpp>

#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "http/StreamingException.h"
#include "logger.h"
#include "routing/HTTPSessionFactory.h"
#include "stream/HTTPSourceSession.h"

void HTTPSessionFactory::handleSourceConnection() {
    const std::string mountName = path;
    auto self = shared_from_this();
    authenticateSource(
        mountName, [self, mountName] { self->admitSource(mountName); },
        [self] {
            if (!self->trySendWebhookAuthFailure()) {
                self->sendUnauthorized({});
            }
        });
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
    auto session = std::make_shared<HTTPSourceSession>(std::move(socket), server, mountName, requestLine,
                                                       std::move(requestHeaders), std::string(clientAddress));
    // Check and registration are one step, so that of two encoders arriving at once one is refused.
    std::shared_ptr<HTTPSourceSession> existing;
    if (!server->sourceSessions->setSourceIfAbsent(mountName, session)) {
        if (!kicking) {
            // Give the connection back for the refusal.
            socket = std::move(session->socket);
            requestHeaders = std::move(session->requestHeaders);
            session->mountName = "/invalid";
            sendMountpointInUse();
            return;
        }
        LOG(spdlog::level::info, "{}: User \"{}\" is kicking existing source.", mountName, user);
        try {
            existing = server->sourceSessions->getSource(mountName);
        } catch (const MountNotFoundException&) {
            // The live source left in the meantime.
        }
    }
    // From here on the connection belongs to the source session.
    closed = true;
    server->setSource(mountName, session);

    if (!existing) {
        existing = server->listenerRegistry->getAttachedSource(mountName);
    }
    if (!existing || existing == session) {
        session->parseSourceHeaders();
        session->processAudio(earlyAudio->data(), earlyAudio->size());
        session->start();
        return;
    }
    if (session->getFormatSignature() != existing->getFormatSignature()) {
        LOG(spdlog::level::info, "{}: Audio format changed, dropping listeners.", mountName);
        server->listenerRegistry->stopListeners(mountName);
    }
    const std::shared_ptr<HTTPSourceSession> adopter = existing;
    adopter->reconnect(session, [adopter, earlyAudio] { adopter->processAudio(earlyAudio->data(), earlyAudio->size()); });
}

void HTTPSessionFactory::sendMountpointInUse() {
    sendStringResponse(403, "Mountpoint in use", std::string(), CONTENT_TYPE_NONE, 0, {"ice-caps: kick"});
}
