// A listener's pre-roll and post-roll steps: the roll the mount or the request names, the pre-roll's
// fetch within its arrival limit, its hold-off and impression record, and the post-roll at the time
// limit once the frame being sent has ended; the files themselves go out through playFile.

#include "MountConfig.h"
#include "ServerConfig.h"
#include "ads/AdManager.h"
#include "ads/RealtimeStatsCollector.h"
#include "http/HTTPStreamingServer.h"
#include "listener/AdvertPlayback.h"
#include "listener/FrameEndAction.h"
#include "listener/HTTPListenerSession.h"
#include "listener/ListenerSendState.h"
#include "listener/ListenerStartup.h"
#include "logger.h"
#include "stream/HTTPSourceSession.h"

#include <boost/asio/post.hpp>
#include <chrono>

namespace {

// The statistics key part for a request without a user agent.
std::string userAgentForStats(const HeaderFields& headers) {
    // A missing and an empty header both become "-". Reading the hold-off and recording the
    // impression both use this function, so they agree on the key for the same request.
    const auto it = headers.find("user-agent");
    return it != headers.end() && !it->second.empty() ? it->second : std::string("-");
}

// The roll the mount's setting or the request's header ("preroll" or "postroll") names; a header that is
// not a well-formed URL is logged and passed over.
RollSource rollFor(const HeaderFields& headers, const char* name,
                   const std::string& configured, const std::string& mount) {
    const auto it = headers.find(name);
    // A null pointer tells chooseRoll that the request has no such header, as distinct from one
    // that is present but empty.
    const std::string* header = it != headers.end() ? &it->second : nullptr;
    RollSource roll = chooseRoll(configured, header, getConfig()->prerollEnabled);
    if (roll.headerIgnored) {
        // The header is the client's own text, so it is escaped before it reaches the log.
        LOG(spdlog::level::warn, "{}: Dynamic {} header must be a well-formed URL. Ignoring: {}", mount, name,
            escapeLogText(*header));
    }
    return roll;
}

} // namespace

// ---- Pre-roll

void AdvertPlayback::playPreroll(const std::shared_ptr<HTTPListenerSession>& session, FileOutput out,
                                 std::chrono::steady_clock::duration arrival) {
    // May be null for a mount without settings; the configured roll is then empty, and the
    // request's header can still name one.
    const std::shared_ptr<MountConfig> mountConfig = session->source->findMountConfig();
    RollSource roll = rollFor(session->requestHeaders, "preroll",
                              mountConfig ? mountConfig->preroll : std::string(), session->source->mountName);
    switch (roll.kind) {
    case RollSource::Kind::None:
        session->startStreaming();
        return;
    case RollSource::Kind::Url: {
        HTTPStreamingServer& server = *session->server;
        // Nothing is sent from here while the fetch runs; onPrerollArrival takes the session on.
        // The limit is captured as well, for the log message about a late advert.
        fetchAdvertWithin(
            server.adverts(), server.ioContext, *session->strand, server.clientTLSContext, roll.location,
            arrival,
            [this, session, out, mountConfig, url = roll.location, arrival](const AdvertArrival& got) {
                onPrerollArrival(session, out, mountConfig, url, arrival, got);
            });
        return;
    }
    case RollSource::Kind::File:
        // Checked before playFile, so a path outside the web root is never opened and the state
        // never becomes Preroll.
        if (!resolveUnderWebroot(getConfig()->webroot, roll.location)) {
            // A setting that names no playable file would otherwise greet every listener with nothing.
            if (firstNoticeFor(mountConfig, "pre-roll path")) {
                LOG(spdlog::level::err,
                    "{}: Pre-roll {} is not a file inside the web root; listeners start without it.",
                    session->source->mountName, escapeLogText(roll.location));
            }
            session->startStreaming();
            return;
        }
        // Local pre-roll files are never held off.
        startPreroll(session, out, roll.location);
        return;
    }
}

void AdvertPlayback::onPrerollArrival(const std::shared_ptr<HTTPListenerSession>& session, FileOutput out,
                                      const std::shared_ptr<MountConfig>& mountConfig, const std::string& url,
                                      std::chrono::steady_clock::duration limit,
                                      const AdvertArrival& arrival) {
    // The listener may have gone during the fetch, and a closed session must not be started.
    if (session->closed) {
        return;
    }
    const std::string& mount = session->source->mountName;
    // A late advert skips the hold-off question altogether, since there is nothing to play.
    if (arrival.late) {
        if (firstNoticeFor(mountConfig, "pre-roll late")) {
            LOG(spdlog::level::warn,
                "{}: Pre-roll advert {} did not arrive within {} seconds; listeners start without it.", mount,
                escapeLogText(url), std::chrono::duration<double>(limit).count());
        }
        session->startStreaming();
        return;
    }
    // No return here: the empty path goes on through the hold-off check, and if it reaches
    // startPreroll, playFile refuses it and the mount's audio begins. The path is tested first, so
    // a successful fetch does not use up the notice.
    if (arrival.path.empty() && firstNoticeFor(mountConfig, "pre-roll not fetched")) {
        LOG(spdlog::level::warn, "{}: Pre-roll advert {} could not be fetched; listeners start without it.",
            mount, escapeLogText(url));
    }
    // A fetched pre-roll is held off while the listener's last impression is recent (the current settings').
    const auto current = session->source->findMountConfig();
    const uint32_t holdOff = current ? current->prerollHoldoff : 0;
    auto collector = RealtimeStatsCollector::threadInstance(session->server->ioContext, *session->strand);
    // Without a usable collector the last impression cannot be looked up, so the advert plays
    // rather than being held back.
    if (collector->isClosed() || holdOff == 0) {
        startPreroll(session, out, arrival.path);
        return;
    }
    readPrerollHoldOff(*collector, *session->strand, mount, session->remoteAddress,
                       userAgentForStats(session->requestHeaders), holdOff,
                       [this, session, out, path = arrival.path](bool heldOff) {
                           // The lookup answers later, so the session may have closed once more
                           // since the check at the top.
                           if (session->closed) {
                               return;
                           }
                           // playFile has not run on this path, so there is no Preroll state to
                           // undo before the mount's audio.
                           if (heldOff) {
                               session->startStreaming();
                               return;
                           }
                           startPreroll(session, out, path);
                       });
}

void AdvertPlayback::startPreroll(const std::shared_ptr<HTTPListenerSession>& session, FileOutput out,
                                  const std::string& path) {
    // A false result still leaves the state at Preroll, which is why the lines below set it back
    // before the send loop runs.
    if (playFile(PlaybackState::Preroll, path, session, out, [this, session] { onPrerollEnd(session); })) {
        return;
    }
    // Nothing to play: the mount's audio at once, from where the reader stands, without a break join.
    setState(PlaybackState::Streaming);
    out.state.streamingBegan();
    session->sendStreamingAudio(boost::system::error_code());
}

void AdvertPlayback::onPrerollEnd(const std::shared_ptr<HTTPListenerSession>& session) {
    // The mid-roll uses the same adPosition, so the file's place must not be left behind in it.
    restart();
    const auto mountConfig = session->source->findMountConfig();
    const uint32_t holdOff = mountConfig ? mountConfig->prerollHoldoff : 0;
    auto collector = RealtimeStatsCollector::threadInstance(session->server->ioContext, *session->strand);
    // Reached only through onDone, so a listener who leaves during the file leaves no impression.
    // Local files are recorded here too, although they are never held off themselves.
    if (!collector->isClosed() && holdOff != 0) {
        collector->logPrerollImpression(session->source->mountName, session->remoteAddress,
                                        userAgentForStats(session->requestHeaders));
    }
    session->startStreaming();
}

// ---- Post-roll

bool AdvertPlayback::handOverToPostroll(const std::shared_ptr<HTTPListenerSession>& session, FileOutput out,
                                        FrameEndAction& frameEnd) {
    // Returns at once in every case. False means that the session goes on sending, and the
    // post-roll follows from a later callback.
    const std::shared_ptr<MountConfig> mountConfig = session->source->findMountConfig();
    RollSource roll =
        rollFor(session->requestHeaders, "postroll", mountConfig ? mountConfig->postroll : std::string(),
                session->source->mountName);
    switch (roll.kind) {
    case RollSource::Kind::None:
        session->close();
        return true;
    case RollSource::Kind::Url: {
        HTTPStreamingServer& server = *session->server;
        // Unlike the pre-roll's fetch, this one is given no time limit, and the close waits for
        // its answer. frameEnd is captured by reference, so it must still exist when the answer
        // comes.
        requestAdvert(server.adverts(), server.ioContext, *session->strand, server.clientTLSContext,
                      roll.location, [this, session, out, &frameEnd](const std::string& path) {
                          // Posted so that the session and frameEnd are touched on the strand,
                          // whichever context the answer arrives in.
                          boost::asio::post(*session->strand, [this, session, out, &frameEnd, path] {
                              // A post-roll that is already playing must not be started over by a
                              // second answer.
                              if (session->closed || state() == PlaybackState::Postroll) {
                                  return;
                              }
                              // The distance to the frame end is worked out before the action is
                              // set, so that the action has an end to wait for. An empty path is
                              // set as well: startPostroll then closes the session at that frame
                              // end.
                              session->computeBytesToFrameEnd();
                              frameEnd.set([this, session, out, path] { startPostroll(session, out, path); });
                          });
                      });
        return false;
    }
    case RollSource::Kind::File:
        if (!resolveUnderWebroot(getConfig()->webroot, roll.location)) {
            // A post-roll that cannot be played ends the session as no post-roll does.
            session->close();
            return true;
        }
        // The same order as for a fetched advert, but without a post, since the path is known at
        // once.
        session->computeBytesToFrameEnd();
        frameEnd.set([this, session, out, path = roll.location] { startPostroll(session, out, path); });
        return false;
    }
    return false;
}

void AdvertPlayback::startPostroll(const std::shared_ptr<HTTPListenerSession>& session, FileOutput out,
                                   const std::string& path) {
    // The pre-roll file still owns fileBuffer and adPosition, and its reads and writes may be
    // under way; a second file would overwrite both.
    if (state() == PlaybackState::Preroll) {
        session->close();
        return;
    }
    // Both outcomes lead to a close: after the last chunk when the file plays, at once when it
    // cannot be opened.
    if (!playFile(PlaybackState::Postroll, path, session, out, [session] { session->close(); })) {
        session->close();
    }
}
