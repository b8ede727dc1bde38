// A listener's adverts: the pre-roll after the response head (with its hold-off and impression record;
// one that cannot be played or does not arrive in time is skipped), the post-roll at the time limit
// (both files played by AdvertPlayback), and the mid-roll adverts of the mount's ad breaks, played from
// memory on the break's schedule.

#include "MountConfig.h"
#include "ServerConfig.h"
#include "ads/AdManager.h"
#include "ads/MidrollAd.h"
#include "ads/RealtimeStatsCollector.h"
#include "http/HTTPStreamingServer.h"
#include "listener/HTTPListenerSession.h"
#include "listener/ListenerStartup.h"
#include "logger.h"
#include "stream/HTTPSourceSession.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

namespace {

// The statistics key part for a request without a user agent.
std::string userAgentForStats(const std::map<std::string, std::string>& headers) {
    const auto it = headers.find("user-agent");
    return it != headers.end() && !it->second.empty() ? it->second : std::string("-");
}

// The roll the mount's setting or the request's header ("preroll" or "postroll") names; a header that is
// not a well-formed URL is logged and passed over.
RollSource rollFor(const std::map<std::string, std::string>& headers, const char* name,
                   const std::string& configured, const std::string& mount) {
    const auto it = headers.find(name);
    const std::string* header = it != headers.end() ? &it->second : nullptr;
    RollSource roll = chooseRoll(configured, header, getConfig()->prerollEnabled);
    if (roll.headerIgnored) {
        LOG(spdlog::level::warn, "{}: Dynamic {} header must be a well-formed URL. Ignoring: {}", mount, name,
            escapeLogText(*header));
    }
    return roll;
}

} // namespace

// ---- Pre-roll

void HTTPListenerSession::startAfterHead() {
    const std::shared_ptr<MountConfig> mountConfig = source->findMountConfig();
    RollSource roll = rollFor(requestHeaders, "preroll", mountConfig ? mountConfig->preroll : std::string(),
                              source->mountName);
    switch (roll.kind) {
    case RollSource::Kind::None:
        startStreaming();
        return;
    case RollSource::Kind::Url:
        fetchAdvertWithin(server->adverts(), server->ioContext, *strand, server->clientTLSContext, roll.location,
                          options.prerollArrival,
                          [me = self(), mountConfig, url = roll.location](const AdvertArrival& arrival) {
                              me->onPrerollArrival(mountConfig, url, arrival);
                          });
        return;
    case RollSource::Kind::File:
        if (!resolveUnderWebroot(getConfig()->webroot, roll.location)) {
            // A setting that names no playable file would otherwise greet every listener with nothing.
            if (firstNoticeFor(mountConfig, "pre-roll path")) {
                LOG(spdlog::level::err,
                    "{}: Pre-roll {} is not a file inside the web root; listeners start without it.",
                    source->mountName, escapeLogText(roll.location));
            }
            startStreaming();
            return;
        }
        // Local pre-roll files are never held off.
        startPreroll(roll.location);
        return;
    }
}

void HTTPListenerSession::onPrerollArrival(const std::shared_ptr<MountConfig>& mountConfig,
                                           const std::string& url, const AdvertArrival& arrival) {
    if (closed) {
        return;
    }
    if (arrival.late) {
        if (firstNoticeFor(mountConfig, "pre-roll late")) {
            LOG(spdlog::level::warn,
                "{}: Pre-roll advert {} did not arrive within {} seconds; listeners start without it.",
                source->mountName, escapeLogText(url),
                std::chrono::duration<double>(options.prerollArrival).count());
        }
        startStreaming();
        return;
    }
    if (arrival.path.empty() && firstNoticeFor(mountConfig, "pre-roll not fetched")) {
        LOG(spdlog::level::warn, "{}: Pre-roll advert {} could not be fetched; listeners start without it.",
            source->mountName, escapeLogText(url));
    }
    // A fetched pre-roll is held off while the listener's last impression is recent (the current settings').
    const auto current = source->findMountConfig();
    const uint32_t holdOff = current ? current->prerollHoldoff : 0;
    auto collector = RealtimeStatsCollector::threadInstance(server->ioContext, *strand);
    if (collector->isClosed() || holdOff == 0) {
        startPreroll(arrival.path);
        return;
    }
    readPrerollHoldOff(*collector, *strand, source->mountName, remoteAddress,
                       userAgentForStats(requestHeaders), holdOff,
                       [me = self(), path = arrival.path](bool heldOff) {
                           if (me->closed) {
                               return;
                           }
                           if (heldOff) {
                               me->startStreaming();
                               return;
                           }
                           me->startPreroll(path);
                       });
}

void HTTPListenerSession::startPreroll(const std::string& path) {
    if (adverts.playFile(PlaybackState::Preroll, path, self(),
                         {sendState, settings.metaInt, options.inactivity},
                         [me = self()] { me->onPrerollEnd(); })) {
        return;
    }
    // Nothing to play: the mount's audio at once, from where the reader stands, without a break join.
    adverts.setState(PlaybackState::Streaming);
    sendState.streamingBegan();
    sendStreamingAudio(boost::system::error_code());
}

void HTTPListenerSession::onPrerollEnd() {
    adverts.restart();
    const auto mountConfig = source->findMountConfig();
    const uint32_t holdOff = mountConfig ? mountConfig->prerollHoldoff : 0;
    auto collector = RealtimeStatsCollector::threadInstance(server->ioContext, *strand);
    if (!collector->isClosed() && holdOff != 0) {
        collector->logPrerollImpression(source->mountName, remoteAddress, userAgentForStats(requestHeaders));
    }
    startStreaming();
}

// ---- Post-roll

bool HTTPListenerSession::handOverToPostroll() {
    const std::shared_ptr<MountConfig> mountConfig = source->findMountConfig();
    RollSource roll = rollFor(requestHeaders, "postroll", mountConfig ? mountConfig->postroll : std::string(),
                              source->mountName);
    switch (roll.kind) {
    case RollSource::Kind::None:
        close();
        return true;
    case RollSource::Kind::Url:
        requestAdvert(server->adverts(), server->ioContext, *strand, server->clientTLSContext,
                                            roll.location, [me = self()](const std::string& path) {
                                                boost::asio::post(*me->strand, [me, path] {
                                                    if (me->closed ||
                                                        me->adverts.state() == PlaybackState::Postroll) {
                                                        return;
                                                    }
                                                    me->computeBytesToFrameEnd();
                                                    me->frameEnd.set([me, path] { me->startPostroll(path); });
                                                });
                                            });
        return false;
    case RollSource::Kind::File:
        if (!resolveUnderWebroot(getConfig()->webroot, roll.location)) {
            // A post-roll that cannot be played ends the session as no post-roll does.
            close();
            return true;
        }
        computeBytesToFrameEnd();
        frameEnd.set([me = self(), path = roll.location] { me->startPostroll(path); });
        return false;
    }
    return false;
}

void HTTPListenerSession::startPostroll(const std::string& path) {
    if (adverts.state() == PlaybackState::Preroll) {
        close();
        return;
    }
    if (!adverts.playFile(PlaybackState::Postroll, path, self(),
                          {sendState, settings.metaInt, options.inactivity},
                          [me = self()] { me->close(); })) {
        close();
    }
}

// ---- Mid-roll

void HTTPListenerSession::insertAd(std::shared_ptr<MidrollAd> ad) {
    boost::asio::post(*strand, [me = self(), ad = std::move(ad)]() mutable {
        if (me->closed || !me->adverts.queue(std::move(ad))) {
            return;
        }
        // Before the stream has started (head or pre-roll under way) the advert waits for the break join.
        if (!me->sendState.streamingStarted() || me->adverts.state() != PlaybackState::Streaming ||
            me->frameEnd.waiting()) {
            return;
        }
        me->frameEnd.set([me] {
            me->frameEnd.forgetEnd();
            me->adverts.startMidroll();
            me->sendStreamingAudio(boost::system::error_code());
        });
        me->runAtFrameEnd();
    });
}

void HTTPListenerSession::onMidrollAdEnd(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted || closed) {
        return;
    }
    if (adverts.advertEnded()) {
        sendStreamingAudio(boost::system::error_code());
        return;
    }
    frameEnd.forgetEnd();
    // Back to the mount's newest audio, on a frame boundary.
    if (!followSourceRing()) {
        follower.reader().setStartPosition(StartMode::LiveEdge);
        syncToSourceFormat(false);
    }
    sendStreamingAudio(boost::system::error_code());
}
