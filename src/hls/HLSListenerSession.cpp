#include "hls/HLSListenerSession.h"

#include <chrono>
#include <map>

#include <boost/asio/post.hpp>

#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "logger.h"
#include "stream/HTTPSourceSession.h"

namespace {

// Ids of sessions closed at their listening-time limit, with the time they were closed.
std::mutex expiredMutex;
std::map<uint64_t, std::chrono::steady_clock::time_point> expiredIds;
constexpr auto expiredMemory = std::chrono::hours(1);

} // namespace

HLSListenerSession::HLSListenerSession(tls_socket_t&& socketIn, boost::asio::io_context& ioContextIn,
                                       boost::asio::io_context::strand& strandIn, HTTPStreamingServer* serverIn,
                                       std::shared_ptr<HTTPSourceSession> sourceIn, unsigned long icyMetadata,
                                       bool isHead, const std::string& requestLineIn, const std::string& pathIn,
                                       std::map<std::string, std::string>&& requestHeadersIn,
                                       std::string&& clientAddressIn, const std::string& queryStringIn,
                                       uint64_t listenerIdIn, int startModeIn)
    : HTTPListenerSession(std::move(socketIn), ioContextIn, strandIn, serverIn, std::move(sourceIn), icyMetadata,
                          isHead, requestLineIn, pathIn, std::move(requestHeadersIn), std::move(clientAddressIn),
                          queryStringIn, listenerIdIn, startModeIn) {}

HLSListenerSession::~HLSListenerSession() { pendingSource.reset(); }

std::shared_ptr<HLSListenerSession> HLSListenerSession::hlsSelf() {
    return std::dynamic_pointer_cast<HLSListenerSession>(shared_from_this());
}

void HLSListenerSession::start() {
    HTTPSession::start();
    statusCode = 200;
    // The access-log line shows the mount's path.
    if (const auto at = requestLine.find("/hls.m3u8"); at != std::string::npos) {
        requestLine.erase(at, 9);
    }
    extendTimeout(45);
}

void HLSListenerSession::computeBytesToFrameEnd() { bytesToFrameEnd = -1; }

bool HLSListenerSession::extendLifetime(unsigned seconds) {
    auto me = hlsSelf();
    if (timeLimitSeconds != 0) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime);
        if (elapsed.count() >= static_cast<int64_t>(timeLimitSeconds)) {
            rememberExpiredListenerId(listenerId);
            postClose();
            return false;
        }
    }
    // The timer belongs to the session's strand.
    boost::asio::post(*strand, [me, seconds] {
        if (!me->closed) {
            me->extendTimeout(seconds);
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
                                        bool tls) {
    std::shared_ptr<HTTPSourceSession> current;
    bool discontinuity = false;
    uint64_t count = 0;
    {
        // Read and cleared in one step, so that one playlist reports the discontinuity.
        std::lock_guard lock(hlsMutex);
        current = source;
        discontinuity = discontinuityPending;
        discontinuityPending = false;
        count = discontinuityCount;
    }
    if (current) {
        current->getHLSPlaylist(out, refreshSeconds, host, port, tls, discontinuity, count);
    }
}

void HLSListenerSession::setRemoteEndpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
    remoteEndpoint = endpoint;
    remoteAddress = endpoint.address().to_string();
}

void HLSListenerSession::setLocalEndpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
    localEndpoint = endpoint;
    localEndpointKnown = true;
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
    reader = StreamAudioBufferReader(destination->getAudioBuffer());
    reader.setStartPosition(startMode);
    syncToSourceFormat(false);
    if (registry != nullptr) {
        registry->addListener(hlsSelf());
    }
    std::lock_guard lock(hlsMutex);
    ++discontinuityCount;
    discontinuityPending = true;
}

uint64_t HLSListenerSession::getDiscontinuityCountForTest() const {
    std::lock_guard lock(hlsMutex);
    return discontinuityCount;
}

void HLSListenerSession::rememberExpiredListenerId(uint64_t id) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(expiredMutex);
    for (auto it = expiredIds.begin(); it != expiredIds.end();) {
        it = now - it->second > expiredMemory ? expiredIds.erase(it) : std::next(it);
    }
    expiredIds[id] = now;
}

bool HLSListenerSession::isExpiredListenerId(uint64_t id) {
    std::lock_guard lock(expiredMutex);
    const auto it = expiredIds.find(id);
    return it != expiredIds.end() && std::chrono::steady_clock::now() - it->second <= expiredMemory;
}
