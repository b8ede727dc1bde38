#pragma once

// A mount fed from another server's stream.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/IcyDemuxer.h"
#include "stream/HTTPSourceSession.h"
#include "Timings.h"

class HTTPClient;

// The source of a mount pulled from another server: an HTTPClient GETs the relay URL and the body,
// stripped of its ICY metadata, goes into the mount's ring. Registered in the SourceSessionMap like an
// encoder's session; persistent relays reconnect for ever, on-demand relays give up. Everything but
// reloadConfig and isAvailable runs on the owning server's strand, so the fields need no lock.
class HTTPRelaySession : public HTTPSourceSession {
  public:
    // Its timers are in tavl::Timings: an upstream silent for relayUpstreamSilence counts as dropped, well
    // before the listeners' own inactivity rule would close them. After a drop a relay that had streamed
    // tries again after relayFirstRetry, then at intervals doubling up to relayLongestRetry, so that it is
    // back within about a second of its upstream's return; past relayQuickRetryWindow of an outage it tries
    // at the watchdog's ticks only.
    static constexpr int64_t nimbleRingSize = 1048576;

    HTTPRelaySession(boost::asio::io_context& ioContext, HTTPStreamingServer* server, const std::string& relayURL,
                     const std::string& mount, const std::string& requestLine, std::function<void()> connectedCallback,
                     std::function<void()> giveUpCallback);
    ~HTTPRelaySession() override;

    // HTTPSession
    void start() override;
    bool close() override;
    // HTTPSourceSession
    bool isAvailable() override;
    bool awaitsReconnect() const override;
    void reloadConfig() override;
    bool stop(bool keepListeners) override;
    void onBadOggHeaders() override;

    // A listener that asks for the mount while this on-demand relay makes its first connection waits for
    // it as the first listener does: onAudio once the relay delivers audio, onGiveUp when it fails first
    // (at once when that first connection has already failed). Either callback runs at most once, on
    // whichever thread decides; each reaches its own strand itself. False once the relay has delivered
    // audio: the caller then routes the listener as for any source. Callable from any thread.
    bool addWaitingListener(std::function<void()> onAudio, std::function<void()> onGiveUp);

    // The origin's HLS media playlist URL for this relay, found once and kept until the upstream drops.
    // Call on the strand; exactly one of the callbacks runs there. onFail gets CacheFailure::NotFound when
    // the playlist the upstream names lies on another origin (logged once per relay), else BadGateway.
    void getActiveHLSRelayURL(const std::shared_ptr<boost::asio::ssl::context>& sslContext,
                              std::function<void(const std::string&)> onURL, std::function<void(int status)> onFail);

    // Upstream handlers.
    void onConnected();
    void onDisconnected(const boost::system::error_code& error, const std::string& text);
    void onData(const char* data, int length);
    void onWatchdogTimer(const boost::system::error_code& error);
    void onRetryTimer(const boost::system::error_code& error);

  private:
    void connect();
    void openUpstream();
    void resetStreamState();
    void writeAudio(const uint8_t* data, std::size_t length);
    void handleMetadataBlock(const std::string& text);
    void giveUp();
    // Ends the relay for good: the listeners that the close does not hand to a live fallback are closed
    // with it, so that their players reconnect at once rather than wait in silence for their deadline.
    void closeForGood();
    // Runs the give-up callback once, if still set, and the waiting listeners' give-ups; drops the connected
    // callback with it.
    void runGiveUpCallback();
    // Runs the connected callback once and starts the waiting listeners; nobody waits for a give-up after.
    void runConnectedCallback();
    // Ends the waiting for the first connection: every waiting listener gets audio or the give-up.
    void releaseWaitingListeners(bool audio);
    bool hasFallbackMount();
    std::shared_ptr<HTTPSourceSession> findActiveFallback();
    void armWatchdog();
    // Opens a new upstream connection in place of the closed one (state Retrying).
    void reconnectUpstream();
    void scheduleRetry();
    // A streaming client for the upstream, writing into the mount's current ring.
    std::shared_ptr<HTTPClient> makeClient();
    std::shared_ptr<HTTPRelaySession> relaySelf();

    boost::asio::io_context& ioContext;
    std::shared_ptr<HTTPClient> client;
    std::string relayURL;
    boost::asio::steady_timer watchdogTimer;
    boost::asio::steady_timer retryTimer;
    std::chrono::milliseconds retryDelay = tavl::timings().relayFirstRetry;
    std::chrono::milliseconds droppedFor{0};
    // The upstream dropped and has not answered again since.
    bool dropped = false;
    bool everConnected = false;
    std::function<void()> connectedCallback;
    std::function<void()> giveUpCallback;
    IcyDemuxer demuxer;
    bool deferConnectedCallback = false;
    std::string lastFormatSignature;
    boost::asio::ip::tcp::endpoint bindEndpoint{boost::asio::ip::address_v4::any(), 0};
    std::string activeHLSRelayURL;
    bool foreignPlaylistLogged = false;

    // Listeners waiting with the first one, guarded by waitingMutex (they arrive on any worker): the relay
    // was made for a listener and its first connection is under way, has failed, or has delivered audio.
    enum class FirstConnection { None, Pending, Failed, Delivered };
    std::mutex waitingMutex;
    FirstConnection firstConnection = FirstConnection::None;
    std::vector<std::pair<std::function<void()>, std::function<void()>>> waitingListeners;
};
