// HLS playlist requests: the master playlist with a new listener id, the media playlist of a known or
// new HLS listener, their limits and authentication, and the fallback or relay of a mount without a
// live source.

#include <sys/socket.h>

#include <atomic>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/erase.hpp>
#include <boost/asio/post.hpp>

#include "MountConfig.h"
#include "ServerConfig.h"
#include "SignedDecimal.h"
#include "hls/HLSListenerSession.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "StreamingException.h"
#include "logger.h"
#include "relay/HTTPRelaySession.h"
#include "routing/HTTPSessionFactory.h"
#include "routing/PathMatch.h"
#include "stream/HTTPSourceSession.h"
#include "stream/MountSources.h"
#include "stream/SourceMetadata.h"
#include "Timings.h"

namespace {

// An unsigned 64-bit decimal with an optional "+"; a "-" gives the value modulo 2^64. Overflow and any
// other character are refused.
bool parseListenerId(const std::string& text, uint64_t& out) {
    // On refusal out keeps its old value, so callers must test the result before using it.
    const auto parsed = parseSignedDecimal(text, UINT64_MAX);
    if (!parsed) {
        return false;
    }
    // Unsigned subtraction wraps: "-1" yields 18446744073709551615, and "-0" yields 0.
    out = parsed->negative ? 0 - parsed->magnitude : parsed->magnitude;
    return true;
}

// The comparison is case-sensitive, so names must arrive in lower case: "icecast-auth-x" and
// "preroll" match, "Preroll" and "prerolls" do not. HTTPSessionFactoryListener.cpp has its own
// copy with the same rules, so change both together.
bool isAnswerOnlyHeader(const std::string& name) {
    return boost::algorithm::starts_with(name, "icecast-auth-") || boost::algorithm::starts_with(name, "icecast-resp-") ||
           name == "preroll" || name == "postroll";
}

} // namespace

// Runs for the first request and again from tryFallbackMount, which first rewrites request.path to
// the fallback's playlist. The mount is therefore worked out afresh from the path on each pass.
void HTTPSessionFactory::handleHLSPlaylist() {
    const auto match = matchHLSPlaylistMount(request.path);
    if (!match) {
        sendNotFound();
        return;
    }
    const std::string mountName = "/" + *match;
    if (!isValidMountName(mountName)) {
        sendBadRequest();
        return;
    }
    const auto mountConfig = getConfig()->findMountConfig(mountName);
    if (!mountConfig) {
        sendNotFound();
        return;
    }
    // A false from prepareHLSListenerSession means that nothing has been sent, so the next choice
    // can still answer. The fallback is tried before the relay here, while handleListenerRequest
    // starts the relay first.
    if (prepareHLSListenerSession(mountName) || tryFallbackMount(mountName, true)) {
        return;
    }
    if (!mountConfig->relayEnabled || mountConfig->relayUrl.empty() || mountConfig->name == "/*") {
        sendNotFound();
        return;
    }
    startOnDemandHLSRelay(mountName, mountConfig->relayUrl);
}

// Registers a relay for the mount, starts it, and leaves the answer to its two callbacks. Both
// hold self, which keeps this object alive while the relay connects.
void HTTPSessionFactory::startOnDemandHLSRelay(const std::string& mountName, const std::string& relayUrl) {
    auto self = shared_from_this();
    // The request is answered once, whichever of the relay's outcomes comes.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto relay = std::make_shared<HTTPRelaySession>(
        server->ioContext, server, relayUrl, mountName, request.requestLine,
        [self, mountName, answered] {
            // The callback hops to this connection's strand before it reads closed or writes a
            // response. closed is tested first, so a connection that has gone away sends nothing.
            boost::asio::post(*self->strand, [self, mountName, answered] {
                if (self->closed || answered->exchange(true)) {
                    return;
                }
                // The source can vanish between the relay's signal and this handler. A false
                // result means nothing was sent, so the 503 is still owed.
                if (!self->prepareHLSListenerSession(mountName)) {
                    self->sendServiceUnavailable();
                }
            });
        },
        [self, answered] {
            boost::asio::post(*self->strand, [self, answered] {
                if (!self->closed && !answered->exchange(true)) {
                    self->sendServiceUnavailable();
                }
            });
        });
    // Of two requests that start the mount's relay at once, one registers it; the other goes on with
    // what the mount holds then.
    if (!server->sourceSessions->setSourceIfAbsent(mountName, relay)) {
        // The relay built above was neither registered nor started and is dropped here. The source
        // that won the registration serves this request, or a 503 goes out if it has already gone.
        if (!prepareHLSListenerSession(mountName)) {
            sendServiceUnavailable();
        }
        return;
    }
    // Reached only by the relay that won the registration, and done before start(), so the mount
    // already holds the relay when listeners are reclaimed for it.
    MountSources(*server).reclaimFallbackListeners(mountName, relay);
    relay->start();
}

// Looks the port up once and remembers it. A failed lookup returns 0 and leaves localPortKnown
// unset, so the next call tries again.
uint16_t HTTPSessionFactory::localPort() {
    if (localPortKnown) {
        return localPortOfConnection;
    }
    if (const auto* layer = socket.lowest_layer(); layer != nullptr) {
        boost::system::error_code error;
        const auto local = layer->local_endpoint(error);
        if (!error) {
            localPortOfConnection = local.port();
            localPortKnown = true;
            return localPortOfConnection;
        }
    }
    return 0;
}

// Tries to hand the whole answer to the kernel in one direct send and falls back to the
// asynchronous write for whatever was not taken.
void HTTPSessionFactory::sendStringResponseNow(int status, const std::string& reason, const std::string& body,
                                               const std::string& contentTypeLine, int cacheSeconds) {
    writeResponseHeaders(status, reason, body, contentTypeLine, cacheSeconds, false, {});
    // TLS connections skip the direct send, because bytes written straight to the descriptor would
    // go out unencrypted.
    if (!socket.useTLS && socket.lowest_layer() != nullptr && socket.lowest_layer()->is_open()) {
        // MSG_DONTWAIT makes a full socket buffer return at once instead of blocking the thread,
        // and MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end
        // the process.
        const ssize_t sent = ::send(socket.lowest_layer()->native_handle(), writeBuffer.data(), writeBuffer.size(),
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        // A failed send returns -1 and counts as 0 bytes taken. If 1500 of 4000 bytes are taken,
        // the remaining 2500 go to the write below.
        const std::size_t taken = sent > 0 ? static_cast<std::size_t>(sent) : 0;
        bytesWritten += taken;
        if (taken == writeBuffer.size()) {
            finishResponse();
            return;
        }
        // The rest, or the whole answer after a failed send (whose error the write then reports).
        writeBuffer.erase(0, taken);
    }
    writeThenCallback(writeBuffer, [this] { finishResponse(); });
}

// Returns false only when the mount has no source, before anything is sent. True means the request
// has been answered or handed to createHLSListenerSession, so the caller must not answer again.
bool HTTPSessionFactory::prepareHLSListenerSession(const std::string& mountName) {
    const auto source = server->sourceSessions->findSource(mountName);
    if (!source) {
        return false;
    }
    const std::string host = getConfig()->hostname;
    const uint16_t port = localPort();
    const bool secure = isSecureRequest();
    // Must come before the lsid lookup, which reads request.queryParams.
    parseQueryString();

    const auto lsid = request.queryParams.find("lsid");
    if (lsid == request.queryParams.end()) {
        // The first request of a player carries no lsid and gets a master playlist built with a
        // fresh id. Nothing is registered yet and no limit is checked; that waits until the id
        // comes back in an lsid.
        request.listenerId = ListenerIdGenerator::instance().next();
        std::string text;
        source->getHLSMasterPlaylist(text, host, port, secure, request.listenerId, request.queryString);
        sendStringResponseNow(200, "OK", text, CONTENT_TYPE_MPEGURL, 6);
        return true;
    }
    uint64_t id = 0;
    if (!parseListenerId(lsid->second, id)) {
        sendBadRequest();
        return true;
    }
    // A player whose listening time has run out does not come back under a new session.
    if (HLSListenerSession::isExpiredListenerId(id)) {
        sendStringResponse(403, "Forbidden", std::string(), CONTENT_TYPE_NONE, 0, {});
        return true;
    }
    const auto found = server->listenerRegistry->findListener(id);
    if (found) {
        // The registry holds plain HTTP listeners as well, so an id can belong to a session that
        // is not HLS; such a request gets a 400.
        const auto hls = std::dynamic_pointer_cast<HLSListenerSession>(found);
        if (!hls) {
            sendBadRequest();
            return true;
        }
        // Each playlist request renews the session's lifetime. A session that refuses the renewal
        // is answered with 403, not replaced by a new one.
        if (!hls->extendLifetime(tavl::timings().hlsSessionExpiry)) {
            sendStringResponse(403, "Forbidden", std::string(), CONTENT_TYPE_NONE, 0, {});
            return true;
        }
        if (!hls->isForMount(mountName)) {
            sendBadRequest();
            return true;
        }
        // A cached playlist ends the request here, so the checks and the playlist building below
        // run only on a miss.
        if (handleHLSPlaylistResponseFromCache(mountName)) {
            return true;
        }
        if (!source->isHLSActive()) {
            sendNotFound();
            return true;
        }
        int refresh = 6;
        std::string text;
        hls->getHLSPlaylist(text, refresh, host, port, secure);
        sendStringResponseNow(200, "OK", text, CONTENT_TYPE_MPEGURL, refresh);
        return true;
    }
    auto self = shared_from_this();
    // An unknown id needs admission first. This callback runs after the session is registered and
    // started; every refusal is sent by createHLSListenerSession itself. It holds source, which
    // stays alive while authentication is pending.
    createHLSListenerSession(id, source, [self, source, mountName, host, port, secure] {
        if (self->handleHLSPlaylistResponseFromCache(mountName)) {
            return;
        }
        if (!source->isHLSActive()) {
            self->sendStringResponse(404, "HLS is not enabled on this stream", std::string(), CONTENT_TYPE_NONE, 0,
                                     {});
            return;
        }
        int refresh = 6;
        std::string text;
        source->getHLSPlaylist(text, refresh, host, port, secure, false, 0);
        self->sendStringResponse(200, "OK", text, CONTENT_TYPE_MPEGURL, refresh, {});
    });
    return true;
}

// Admits a new HLS listener in order: mount limits, the address's share, authentication, creation,
// registration, start. onCreated sends the playlist and runs only if all of them succeed.
void HTTPSessionFactory::createHLSListenerSession(uint64_t id, std::shared_ptr<HTTPSourceSession> source,
                                                  std::function<void()> onCreated) {
    // "/live/hls.m3u8" becomes "/live". After a fallback the path is the fallback's, so its
    // settings and limits apply.
    const std::string mountName = boost::algorithm::erase_all_copy(request.path, "/hls.m3u8");
    const auto mountConfig = getConfig()->findMountConfig(mountName);
    if (!mountConfig) {
        sendNotFound();
        return;
    }
    if (checkListenerLimits(mountName, mountConfig)) {
        return;
    }
    // Checked before admission so that a flood of new ids asks no webhook; the share is taken for good
    // when the record is made.
    if (HLSListenerSession::recordsOfAddress(clientAddress) >= HLSListenerSession::maxRecordsPerAddress) {
        sendTooManyHLSListeners();
        return;
    }
    // erase returns the iterator after the removed entry, which keeps the loop valid. This must
    // precede the authentication, whose answer may supply headers of these names.
    for (auto it = requestHeaders.begin(); it != requestHeaders.end();) {
        it = isAnswerOnlyHeader(it->first) ? requestHeaders.erase(it) : std::next(it);
    }
    request.listenerId = id;
    auto self = shared_from_this();
    decideThen(
        *this, AuthQuestion::listener(mountName, "hls"),
        [self, id, source, onCreated = std::move(onCreated)] {
            // The connection can close while the decision is pending, and then no session is made.
            if (self->closed) {
                return;
            }
            auto session =
                HLSListenerSession::create(self->server, source, self->request, self->clientAddress);
            // The address's share may have filled up since the check above, so creation can still
            // be refused.
            if (!session) {
                self->sendTooManyHLSListeners();
                return;
            }
            boost::asio::ip::tcp::endpoint peer;
            boost::asio::ip::tcp::endpoint local;
            // Each endpoint is set only if its lookup succeeds; a socket that is already
            // disconnected leaves it unset without failing the admission.
            if (const auto* layer = self->socket.lowest_layer(); layer != nullptr) {
                boost::system::error_code error;
                peer = layer->remote_endpoint(error);
                if (!error) {
                    session->setRemoteEndpoint(peer);
                }
                local = layer->local_endpoint(error);
                if (!error) {
                    session->setLocalEndpoint(local);
                }
            }
            // Two requests with the same new id can both pass the earlier findListener lookup. The
            // registry accepts one; the other's session is closed without being started.
            if (!self->server->listenerRegistry->addListener(session)) {
                session->closeDuplicate();
                self->sendStringResponse(400, "Bad request", "Duplicate listener ID prevented", CONTENT_TYPE_TEXT, 0,
                                         {});
                return;
            }
            session->start();
            onCreated();
        });
}

// Shared by the check before authentication and the refusal by HLSListenerSession::create, so both
// give the same 429 with a 45-second retry hint.
void HTTPSessionFactory::sendTooManyHLSListeners() {
    sendStringResponse(429, "Too Many Requests", "Too many HLS listeners from this address",
                       CONTENT_TYPE_TEXT, 0, {"Retry-After: 45"});
}
