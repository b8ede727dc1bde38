// The manage API: POST /<mount>/manage with a form body whose "action" kicks the mount's encoder, moves
// its listeners to another live mount, or starts a mid-roll ad break from an ads document.

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read.hpp>

#include "ServerConfig.h"
#include "ads/AdInserter.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "http/StreamingException.h"
#include "logger.h"
#include "routing/HTTPSessionFactory.h"
#include "routing/MultipartBody.h"
#include "stream/HTTPSourceSession.h"

namespace {

constexpr auto bodyDeadline = std::chrono::seconds(15);

using Factory = std::shared_ptr<HTTPSessionFactory>;
using Source = std::shared_ptr<HTTPSourceSession>;

void runManageAction(const Factory& self, const Source& source, const std::string& mount);

void moveListenersTo(const Factory& self, const std::string& mount, const std::string& dest) {
    Source destination;
    try {
        destination = self->server->sourceSessions->getSource(dest);
    } catch (const MountNotFoundException&) {
    }
    if (!destination) {
        // Nothing can be moved to a mount without a live source.
        self->sendNotFound();
        return;
    }
    self->server->listenerRegistry->moveListeners(mount, destination);
    self->sendStringResponse(200, "OK", std::string(), CONTENT_TYPE_NONE, 0, {});
}

void startMidroll(const Factory& self, const Source& source, const std::string& json) {
    if (source->isAdBreakActive()) {
        self->sendStringResponse(500, "An ad break is already playing", "An ad break is already playing",
                                 CONTENT_TYPE_TEXT, 0, {});
        return;
    }
    // The document and its total are checked before any advert is prepared for a listener.
    const auto document = parseAdsDocument(json, self->mount);
    const uint64_t total = document ? document->totalMs : 0;
    if (total < shortestAdBreakMs || total > longestAdBreakMs) {
        LOG(spdlog::level::info, "{}: Midroll request received but ad break duration ({} msec) out of valid range.",
            self->path, total);
        self->sendBadRequest();
        return;
    }
    startAdPod(*document, *self->strand, self->server->listenerRegistry, self->server->clientTLSContext, self->mount,
               source);
    source->adBreakDurationMs.store(static_cast<uint32_t>(total));
    source->startAdBreak();
    self->sendStringResponse(200, "OK", std::string(), CONTENT_TYPE_NONE, 0, {});
}

void runManageAction(const Factory& self, const Source& source, const std::string& mount) {
    const auto& data = self->bodyBuffer.data();
    self->queryString.assign(boost::asio::buffers_begin(data), boost::asio::buffers_end(data));
    self->bodyBuffer.consume(self->bodyBuffer.size());
    self->queryParams.clear();
    self->parseQueryString();
    const auto field = [&](const char* name) -> const std::string* {
        const auto it = self->queryParams.find(name);
        return it != self->queryParams.end() ? &it->second : nullptr;
    };
    const std::string* action = field("action");
    if (action == nullptr) {
        self->sendBadRequest();
        return;
    }
    if (*action == "kick") {
        const auto user = self->requestHeaders.find("username");
        LOG(spdlog::level::info, "{}: User \"{}\" is kicking existing source.", self->path,
            escapeLogText(user != self->requestHeaders.end() ? user->second : std::string()));
        source->postClose();
        self->sendStringResponse(200, "OK", std::string(), CONTENT_TYPE_NONE, 0, {});
        return;
    }
    if (*action == "movelisteners") {
        const std::string* dest = field("dest");
        if (dest == nullptr) {
            self->sendBadRequest();
            return;
        }
        const std::string destination = *dest;
        try {
            getConfig()->getMountConfig(destination);
        } catch (const MountNotConfiguredException&) {
            self->sendNotFound();
            return;
        }
        self->authenticateSource(
            destination, [self, mount, destination] { moveListenersTo(self, mount, destination); },
            [self] { self->sendUnauthorized({}); });
        return;
    }
    if (*action == "midroll") {
        const std::string* json = field("json");
        if (json == nullptr) {
            self->sendBadRequest();
            return;
        }
        startMidroll(self, source, *json);
        return;
    }
    self->sendBadRequest();
}

} // namespace

void HTTPSessionFactory::handleManageAPIRequest() {
    const auto lengthIt = requestHeaders.find("content-length");
    const auto length = lengthIt != requestHeaders.end() ? parsePostContentLength(lengthIt->second) : std::nullopt;
    if (!length) {
        sendBadRequest();
        return;
    }
    // Bytes that came with the header block begin the body; any beyond its length stay for the next request.
    const std::size_t early = std::min<std::size_t>(requestBuffer.size(), *length - std::min<uint64_t>(*length, bodyBuffer.size()));
    if (early > 0) {
        const auto copied = boost::asio::buffer_copy(bodyBuffer.prepare(early), requestBuffer.data(), early);
        bodyBuffer.commit(copied);
        requestBuffer.consume(copied);
    }
    auto self = shared_from_this();
    if (bodyBuffer.size() < *length) {
        requestTimer.expires_after(bodyDeadline);
        requestTimer.async_wait(boost::asio::bind_executor(
            *strand, [self](const boost::system::error_code& error) { self->onRequestTimeout(error); }));
        boost::asio::async_read(
            socket, bodyBuffer, boost::asio::transfer_exactly(*length - bodyBuffer.size()),
            boost::asio::bind_executor(*strand, [self](const boost::system::error_code& error, std::size_t) {
                if (self->closed) {
                    return;
                }
                if (error) {
                    LOG(spdlog::level::err, "{}: Manage request body read failed: {}", self->path,
                        error.what());
                    self->close();
                    return;
                }
                self->handleManageAPIRequest();
            }));
        return;
    }

    try {
        getConfig()->getMountConfig(mount);
    } catch (const MountNotConfiguredException&) {
        sendNotFound();
        return;
    }
    Source source;
    try {
        source = server->sourceSessions->getSource(mount);
    } catch (const MountNotFoundException&) {
    }
    if (!source) {
        sendNotFound();
        return;
    }
    const std::string mountName = mount;
    authenticateSource(
        mountName, [self, source, mountName] { runManageAction(self, source, mountName); },
        [self] { self->sendUnauthorized({}); });
}
