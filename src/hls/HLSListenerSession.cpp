// An HLS player's listener record, found again by its id: its lifetime, its per-address slots and
// its registration.

#include "hls/HLSListenerSession.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <map>
#include <unordered_map>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "logger.h"
#include "stream/HTTPSourceSession.h"
#include "stream/SourceSegmenter.h"
#include "Timings.h"

namespace {

// Ids of sessions closed at their listening-time limit, with the time they were closed.
std::mutex expiredMutex;
std::map<uint64_t, std::chrono::steady_clock::time_point> expiredIds;
// The size of expiredIds, so that every playlist request of a server with none skips the lock.
std::atomic<std::size_t> expiredIdCount{0};
constexpr auto expiredMemory = std::chrono::hours(1);

// Records held per client address.
std::mutex addressMutex;
std::unordered_map<std::string, std::size_t> recordsByAddress;

bool takeAddressSlot(const std::string& address) {
    std::lock_guard lock(addressMutex);
    std::size_t& held = recordsByAddress[address];
    if (held >= HLSListenerSession::maxRecordsPerAddress) {
        if (held == 0) {
            recordsByAddress.erase(address);
        }
        return false;
    }
    ++held;
    return true;
}

void giveBackAddressSlot(const std::string& address) {
    std::lock_guard lock(addressMutex);
    const auto it = recordsByAddress.find(address);
    if (it != recordsByAddress.end() && --it->second == 0) {
        recordsByAddress.erase(it);
    }
}

// What a record reads of its request's headers: the access-log line and the statistics take the user
// agent and referer, and the listener_add webhook's answer may set the listening-time limit.
constexpr const char* keptHeaders[] = {"user-agent", "referer", "icecast-auth-timelimit"};

// The allocator keeps what a flood of ended records freed unless asked to give it back: a trim follows
// the first record that ends after the last trim by the trim delay (Timings::allocatorTrim), so there is
// at most one per delay.
std::atomic<uint64_t> recordsEndedSinceTrim{0};
std::atomic<bool> trimPending{false};

void trimAfterEndedRecords(boost::asio::io_context& ioContext) {
    ++recordsEndedSinceTrim;
    if (trimPending.exchange(true)) {
        return;
    }
    // Whether the wait runs or is dropped with its context, the next ended record may ask again.
    struct PendingTrim {
        PendingTrim() = default;
        PendingTrim(const PendingTrim&) = delete;
        PendingTrim& operator=(const PendingTrim&) = delete;
        ~PendingTrim() { trimPending = false; }
    };
    auto timer = std::make_shared<boost::asio::steady_timer>(ioContext, tavl::timings().allocatorTrim);
    timer->async_wait(
        [timer, pending = std::make_shared<PendingTrim>()](const boost::system::error_code& error) mutable {
            // Released first, so that a record ending during the trim asks for the next one.
            pending.reset();
            if (!error && recordsEndedSinceTrim.exchange(0) != 0) {
                ::malloc_trim(0);
            }
        });
}

} // namespace

std::shared_ptr<HLSListenerSession>
HLSListenerSession::create(HTTPStreamingServer* serverIn, std::shared_ptr<HTTPSourceSession> sourceIn,
                           const Request& requestIn, const std::string& clientAddress) {
    if (!takeAddressSlot(clientAddress)) {
        return nullptr;
    }
    HeaderFields kept;
    for (const char* name : keptHeaders) {
        if (const auto it = requestIn.headers.find(name); it != requestIn.headers.end()) {
            kept.emplace(name, it->second);
        }
    }
    Request record = internalRequest(requestIn.requestLine, requestIn.path, std::move(kept));
    record.queryString = requestIn.queryString;
    record.listenerId = requestIn.listenerId;
    std::shared_ptr<HLSListenerSession> session;
    try {
        auto& ioContext = serverIn->ioContext;
        // A plain wrapper that is never opened: the record has no connection, so no TLS engine either.
        session = std::make_shared<HLSListenerSession>(tls_socket_t(ioContext, nullptr, false), ioContext,
                                                       serverIn->strand, serverIn, std::move(sourceIn), 0,
                                                       false, std::move(record), std::string(clientAddress),
                                                       StartMode::Normal);
    } catch (...) {
        giveBackAddressSlot(clientAddress);
        throw;
    }
    session->slotAddress = clientAddress;
    return session;
}

std::size_t HLSListenerSession::recordsOfAddress(const std::string& clientAddress) {
    std::lock_guard lock(addressMutex);
    const auto it = recordsByAddress.find(clientAddress);
    return it == recordsByAddress.end() ? 0 : it->second;
}

HLSListenerSession::HLSListenerSession(tls_socket_t&& socketIn, boost::asio::io_context& ioContextIn,
                                       boost::asio::io_context::strand& strandIn, HTTPStreamingServer* serverIn,
                                       std::shared_ptr<HTTPSourceSession> sourceIn, unsigned long icyMetadata,
                                       bool isHead, Request&& requestIn, std::string&& clientAddressIn,
                                       StartMode startModeIn)
    : HTTPListenerSession(std::move(socketIn), ioContextIn, strandIn, serverIn, std::move(sourceIn), icyMetadata,
                          isHead, std::move(requestIn), std::move(clientAddressIn), startModeIn) {}

HLSListenerSession::~HLSListenerSession() {
    pendingSource.reset();
    releaseAddressSlot();
}

std::shared_ptr<HLSListenerSession> HLSListenerSession::hlsSelf() {
    // The session is this object, so the cast needs no check.
    return std::static_pointer_cast<HLSListenerSession>(shared_from_this());
}

void HLSListenerSession::start() {
    HTTPSession::start();
    request.statusCode = 200;
    // The access-log line shows the mount's path.
    if (const auto at = request.requestLine.find("/hls.m3u8"); at != std::string::npos) {
        request.requestLine.erase(at, 9);
    }
    extendTimeout(tavl::timings().hlsFirstRequest);
}

bool HLSListenerSession::close() {
    if (!HTTPListenerSession::close()) {
        return false;
    }
    releaseAddressSlot();
    if (server != nullptr) {
        trimAfterEndedRecords(server->ioContext);
    }
    return true;
}

void HLSListenerSession::releaseAddressSlot() {
    if (slotAddress) {
        giveBackAddressSlot(*slotAddress);
        slotAddress.reset();
    }
}

void HLSListenerSession::computeBytesToFrameEnd() { frameEnd.forgetEnd(); }

bool HLSListenerSession::extendLifetime(std::chrono::steady_clock::duration span) {
    auto me = hlsSelf();
    if (settings.timeLimitSeconds != 0) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime);
        if (elapsed.count() >= static_cast<int64_t>(settings.timeLimitSeconds)) {
            rememberExpiredListenerId(listenerId);
            postClose();
            return false;
        }
    }
    // The timer belongs to the session's strand: at once when the request runs there (a player's
    // requests come on the worker that made its record), else posted to it.
    boost::asio::dispatch(*strand, [me, span] {
        if (!me->closed) {
            me->extendTimeout(span);
        }
    });
    std::shared_ptr<HTTPSourceSession> retry;
    {
        std::lock_guard lock(hlsMutex);
        retry = pendingSource;
    }
    if (retry) {
        moveToMount(retry);
    }
    return true;
}

bool HLSListenerSession::isForMount(const std::string& mount) const {
    std::lock_guard lock(hlsMutex);
    return (source && source->mountName == mount) || (pendingSource && pendingSource->mountName == mount);
}

void HLSListenerSession::getHLSPlaylist(std::string& out, int& refreshSeconds, const std::string& host, uint16_t port,
                                        bool tls, const HTTPSourceSession& routeSource,
                                        const std::shared_ptr<SourceSegmenter>& routeSegmenter) {
    // The source is copied only when it is not the route's, which the caller holds: a copy would touch
    // the source's count, which every worker shares.
    std::shared_ptr<HTTPSourceSession> other;
    bool routes = false;
    bool discontinuity = false;
    uint64_t count = 0;
    {
        // Read and cleared in one step, so that one playlist reports the discontinuity.
        std::lock_guard lock(hlsMutex);
        routes = source.get() == &routeSource;
        if (!routes) {
            other = source;
        }
        discontinuity = discontinuityPending;
        discontinuityPending = false;
        count = discontinuityCount;
    }
    if (routes) {
        routeSegmenter->getMediaPlaylistAndRefresh(out, refreshSeconds, host, port, tls, discontinuity, count);
    } else if (other) {
        other->getHLSPlaylist(out, refreshSeconds, host, port, tls, discontinuity, count);
    }
}

void HLSListenerSession::setRemoteEndpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
    remoteEndpoint = endpoint;
    remoteAddress = endpoint.address().to_string();
}

void HLSListenerSession::setLocalEndpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
    localEndpoint = endpoint;
}

void HLSListenerSession::closeDuplicate() {
    // The id belongs to the live listener that holds it; closing must not remove that one's entry.
    listenerId = 0;
    close();
}

void HLSListenerSession::moveToMount(std::shared_ptr<HTTPSourceSession> destination) {
    auto me = hlsSelf();
    boost::asio::post(*strand, [me, destination = std::move(destination)] { me->onMove(destination); });
}

void HLSListenerSession::onMove(const std::shared_ptr<HTTPSourceSession>& destination) {
    if (closed) {
        return;
    }
    if (!destination->isHLSReady()) {
        // The player keeps the old playlists until the new source has segments to offer.
        std::lock_guard lock(hlsMutex);
        pendingSource = destination;
        return;
    }
    ListenerRegistry* registry = server != nullptr ? server->listenerRegistry : nullptr;
    if (registry != nullptr) {
        registry->removeListener(listenerId);
    }
    {
        std::lock_guard lock(hlsMutex);
        pendingSource.reset();
        source = destination;
    }
    follower.readFrom(destination->getAudioBuffer(), settings.startMode);
    syncToSourceFormat(false);
    if (registry != nullptr) {
        registry->addListener(hlsSelf());
    }
    std::lock_guard lock(hlsMutex);
    ++discontinuityCount;
    discontinuityPending = true;
}

void HLSListenerSession::rememberExpiredListenerId(uint64_t id) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(expiredMutex);
    for (auto it = expiredIds.begin(); it != expiredIds.end();) {
        it = now - it->second > expiredMemory ? expiredIds.erase(it) : std::next(it);
    }
    expiredIds[id] = now;
    expiredIdCount.store(expiredIds.size(), std::memory_order_release);
}

bool HLSListenerSession::isExpiredListenerId(uint64_t id) {
    if (expiredIdCount.load(std::memory_order_acquire) == 0) {
        return false;
    }
    std::lock_guard lock(expiredMutex);
    const auto it = expiredIds.find(id);
    return it != expiredIds.end() && std::chrono::steady_clock::now() - it->second <= expiredMemory;
}
