// The source session's ad break: its timer, its prepared adverts and the mid-roll webhook that asks for
// an ads document when a song text carries the mid-roll marker.

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/http/verb.hpp>
#include <limits>
#include <mutex>

#include "MountConfig.h"
#include "ServerConfig.h"
#include "client/BeastHTTPFactory.h"
#include "http/HTTPStreamingServer.h"
#include "logger.h"
#include "stream/HTTPSourceSession.h"
#include "stream/SourceObserver.h"

namespace {

// The status code of an answer head's status line, or 0.
int statusOf(const std::string& head) {
    const auto space = head.find(' ');
    if (space == std::string::npos || head.size() < space + 4) {
        return 0;
    }
    int code = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (head[i] < '0' || head[i] > '9') {
            return 0;
        }
        code = code * 10 + (head[i] - '0');
    }
    return code;
}

} // namespace

void HTTPSourceSession::addMidrollAd(std::shared_ptr<MidrollAd> ad) {
    std::unique_lock lock(mutex);
    midrollAds.push_back(std::move(ad));
}

std::vector<std::shared_ptr<MidrollAd>> HTTPSourceSession::getMidrollAds() const {
    std::shared_lock lock(mutex);
    return midrollAds;
}

std::chrono::steady_clock::time_point HTTPSourceSession::getAdBreakStart() const {
    std::shared_lock lock(mutex);
    return adBreakStart;
}

void HTTPSourceSession::startAdBreak() {
    auto me = self();
    const auto now = std::chrono::steady_clock::now();
    {
        // Listeners on other workers read the start when they join the break.
        std::unique_lock lock(mutex);
        adBreakStart = now;
    }
    const auto length = std::chrono::milliseconds(adBreakDurationMs.load());
    const auto latest = std::chrono::steady_clock::time_point::max();
    adBreakTimer.expires_at(latest - now > length ? now + length : latest);
    adBreakTimer.async_wait(boost::asio::bind_executor(*strand, [me](const boost::system::error_code& error) {
        if (error) {
            return;
        }
        std::unique_lock lock(me->mutex);
        me->midrollAds.clear();
        me->adBreakDurationMs.exchange(0);
    }));
}

void HTTPSourceSession::cancelAdBreak() {
    adBreakTimer.cancel();
    std::unique_lock lock(mutex);
    midrollAds.clear();
    adBreakDurationMs.exchange(0);
}

void HTTPSourceSession::doMidrollWebhook(const std::shared_ptr<MountConfig>& mountConfig, uint32_t durationMs) {
    // Every way that sends nothing clears the requested length again, so the mount takes later breaks.
    if (mountConfig->midrollWebhook.empty()) {
        LOG(spdlog::level::warn,
            "{}: Ad requested by song metadata but no midroll webhook URL specified in config file. Ignoring.",
            mountName);
        adBreakDurationMs.exchange(0);
        return;
    }
    const auto* layer = socket.lowest_layer();
    boost::system::error_code localError;
    boost::system::error_code peerError;
    boost::asio::ip::tcp::endpoint local;
    boost::asio::ip::tcp::endpoint peer;
    if (layer != nullptr) {
        local = layer->local_endpoint(localError);
        peer = layer->remote_endpoint(peerError);
    }
    if (layer == nullptr || localError || peerError || server == nullptr) {
        adBreakDurationMs.exchange(0);
        return;
    }
    auto form = std::make_shared<std::map<std::string, std::string>>();
    (*form)["action"] = "midroll_req";
    (*form)["mount"] = mountName;
    (*form)["duration_msec"] = std::to_string(durationMs);
    (*form)["server"] = local.address().to_string();
    (*form)["port"] = std::to_string(local.port());
    (*form)["ip"] = peer.address().to_string();
    const auto headers = getRequestHeaders();
    for (const char* name : {"content-type", "ice-bitrate", "ice-samplerate", "ice-channels"}) {
        if (const auto it = headers.find(name); it != headers.end()) {
            (*form)[name] = it->second;
        }
    }
    (*form)["song"] = getSong();

    auto me = self();
    auto client = std::make_shared<BeastHTTPFactory>(server->ioContext, server->strand, server->clientTLSContext);
    client->request(
        mountConfig->midrollWebhook, boost::beast::http::verb::post, form, nullptr, getConfig()->httpProxy, [] {},
        [me] {
            LOG(spdlog::level::err, "{}: Midroll webhook request failed", me->mountName);
            me->adBreakDurationMs.exchange(0);
        },
        [me](std::string& head, std::string& body) { me->onMidrollWebhookResponse(head, body); });
}

void HTTPSourceSession::onMidrollWebhookResponse(std::string& head, std::string& body) {
    // A break starts only for a 2xx answer whose ads document reads and whose total is a valid length;
    // it then lasts what the marker asked for.
    const int status = statusOf(head);
    if (status < 200 || status > 299) {
        LOG(spdlog::level::err, "{}: Midroll webhook answered {}; no ad break", mountName, status);
        adBreakDurationMs.exchange(0);
        return;
    }
    if (closed || adBreakDurationMs.load() == 0) {
        // The source stopped (or its break was cancelled) while the webhook was answering.
        return;
    }
    SourceObserver* observer = SourceObserver::current();
    if (observer == nullptr || observer->midrollAnswered(self(), body) == 0) {
        adBreakDurationMs.exchange(0);
        return;
    }
    startAdBreak();
}
