// The manage API: POST /<mount>/manage with a form body whose "action" kicks the mount's encoder, moves
// its listeners to another live mount, or starts a mid-roll ad break from an ads document.

#include "ServerConfig.h"
#include "ads/AdInserter.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "StreamingException.h"
#include "logger.h"
#include "routing/BodyBudget.h"
#include "routing/HTTPSessionFactory.h"
#include "routing/MultipartBody.h"
#include "stream/HTTPSourceSession.h"

namespace {

using Factory = std::shared_ptr<HTTPSessionFactory>;
using Source = std::shared_ptr<HTTPSourceSession>;

void moveListenersTo(const Factory& self, const std::string& mount, const std::string& dest) {
    const Source destination = self->server->sourceSessions->findSource(dest);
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
    std::string why;
    const auto document = parseAdsDocument(json, self->request.mount, &why);
    if (!document && why == tooManyAdvertsText) {
        self->request.keepAlive = false;
        self->sendStringResponse(400, "Bad Request", why, CONTENT_TYPE_TEXT, 0, {});
        return;
    }
    const uint64_t total = document ? document->totalMs : 0;
    if (total < shortestAdBreakMs || total > longestAdBreakMs) {
        LOG(spdlog::level::info, "{}: Midroll request received but ad break duration ({} msec) out of valid range.",
            self->request.path, total);
        self->sendBadRequest();
        return;
    }
    startAdPod(*document, self->server->strand, self->server->listenerRegistry, self->server->clientTLSContext,
               self->request.mount, source);
    source->adBreakDurationMs.store(static_cast<uint32_t>(total));
    source->startAdBreak();
    self->sendStringResponse(200, "OK", std::string(), CONTENT_TYPE_NONE, 0, {});
}

void runManageAction(const Factory& self, const Source& source, const std::string& mount, std::string& body) {
    self->request.queryString.swap(body);
    self->request.queryParams.clear();
    self->parseQueryString();
    // The form's text is not kept past its fields.
    std::string().swap(self->request.queryString);
    const auto field = [&](const char* name) -> const std::string* {
        const auto it = self->request.queryParams.find(name);
        return it != self->request.queryParams.end() ? &it->second : nullptr;
    };
    const std::string* action = field("action");
    if (action == nullptr) {
        self->sendBadRequest();
        return;
    }
    if (*action == "kick") {
        const auto user = self->requestHeaders.find("username");
        LOG(spdlog::level::info, "{}: User \"{}\" is kicking existing source.", self->request.path,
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
        if (!getConfig()->findMountConfig(destination)) {
            self->sendNotFound();
            return;
        }
        self->authenticateSource(
            destination, [self, mount, destination] { moveListenersTo(self, mount, destination); },
            [self] { self->sendAdminChallenge(); });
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
    // Until the body has been read, what follows on the connection is no next request: an answer given
    // before that closes the connection.
    const bool keepAliveWanted = request.keepAlive;
    request.keepAlive = false;
    const Source source =
        getConfig()->findMountConfig(request.mount) ? server->sourceSessions->findSource(request.mount) : nullptr;
    if (!source) {
        sendNotFound();
        return;
    }
    // No byte of the body is read before the sender has proved it may manage the mount.
    auto self = shared_from_this();
    const std::string mountName = request.mount;
    const uint64_t bodyLength = *length;
    authenticateSource(
        mountName,
        guarded(self,
                [self, source, mountName, bodyLength, keepAliveWanted] {
                    self->readRequestBody(bodyLength, [self, source, mountName,
                                                       keepAliveWanted](const std::shared_ptr<ReservedBody>& body) {
                        self->request.keepAlive = keepAliveWanted;
                        runManageAction(self, source, mountName, body->bytes);
                    });
                }),
        [self] { self->sendAdminChallenge(); });
}
