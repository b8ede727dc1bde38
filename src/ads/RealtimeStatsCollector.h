#pragma once

// Per-listener listening time and advert impressions kept in Redis, so that they outlast a connection
// and every worker sees them.

#include "ads/RedisConnection.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What one read has gathered so far; shared by the reply callbacks of that read.
struct RedisResult {
    int64_t total = 0;
    int64_t replyCount = 0;
    // The sum after the first reply (today's bucket).
    int64_t firstTotal = 0;
    // A reply of the read never came from the server: the read fails as a whole.
    bool unanswered = false;
};

// Per-listener statistics in Redis: listening seconds per local day (kept a week) and the time of the
// last pre-roll impression (kept a day). One collector per worker thread, made on first use there and
// held by a thread-local pointer; it is used only by that thread, so nothing is locked. Records
// (listening time, impressions) made while the connection is being made or is away wait in a bounded
// queue and go out once it is up, the oldest dropped and counted beyond the bound. Reads fail at once
// without a connection; a read whose answer does not come within the connection's command deadline
// fails then, and the connection is made anew.
class RealtimeStatsCollector : public std::enable_shared_from_this<RealtimeStatsCollector> {
  public:
    using Strand = boost::asio::io_context::strand;
    using StatsMap = std::map<std::string, std::string>;

    RealtimeStatsCollector(boost::asio::io_context& ioContext, Strand& strand);
    RealtimeStatsCollector(const RealtimeStatsCollector&) = delete;
    RealtimeStatsCollector& operator=(const RealtimeStatsCollector&) = delete;

    // The calling thread's collector; the first call on a thread creates and starts it, later calls
    // ignore their arguments.
    static std::shared_ptr<RealtimeStatsCollector> threadInstance(boost::asio::io_context& ioContext,
                                                                  Strand& strand);

    // Connects when a Redis host name is configured; otherwise does nothing.
    void start();

    // Adds the whole seconds (only above one second) to today's bucket.
    void logListenerSession(const std::string& mount, const std::string& clientAddress,
                            const std::string& userAgent, float seconds);
    // Records now as the listener's last pre-roll impression.
    void logPrerollImpression(const std::string& mount, const std::string& clientAddress,
                              const std::string& userAgent);
    // Fills "listener-duration-1day" and "listener-duration-7day". Without a connection onFail runs at
    // once; otherwise onDone (when set) runs after the replies, or onFail, with nothing filled, when
    // the server did not answer them all (connection lost, deadline passed). Never both.
    void readListenerStats(const std::string& mount, const std::string& clientAddress,
                           const std::string& userAgent, std::shared_ptr<StatsMap> out,
                           std::function<void()> onDone, std::function<void()> onFail);
    // Fills "last-preroll-imp-ts", with the same contract.
    void readLastPrerollImpressionTimestamp(const std::string& mount, const std::string& clientAddress,
                                            const std::string& userAgent, std::shared_ptr<StatsMap> out,
                                            std::function<void()> onDone, std::function<void()> onFail);

    // "{mount}^{address}^{agent}^d{day}", the day of the year (0 to 364) that many days ago in local time.
    static std::string listenerDurationKey(const std::string& mount, const std::string& clientAddress,
                                           const std::string& userAgent, int daysAgo);
    static std::string lastPrerollImpressionKey(const std::string& mount, const std::string& clientAddress,
                                                const std::string& userAgent);
    // What a reply counts as: nil 0, an integer its value, any text read as a signed decimal (an optional
    // sign), else 0.
    static int64_t replyNumber(const tavl::redis::reply& r);
    // (dayOfYear - daysAgo + 365) mod 365 for a tm_yday value.
    static int dayNumber(int dayOfYear, int daysAgo);

    // True until a connection is first attempted; callers skip their Redis step while it is true.
    bool isClosed() const { return closed.load(); }

    // Records that may wait for the connection; beyond this the oldest are dropped.
    static constexpr std::size_t maxPendingRecords = 4096;

  private:
    void connect(const std::string& hostname, uint16_t port);
    void on_resolve(const boost::system::error_code& ec,
                    const boost::asio::ip::tcp::resolver::results_type& results);
    void sendAuth();
    void scheduleReconnect();
    void checkRetryConnection(const boost::system::error_code& ec);
    // Queues one record (its commands go out together) and sends what the connection can take.
    void record(std::vector<tavl::redis::command> commands);
    void flushRecords();

    using Record = std::vector<tavl::redis::command>;

    boost::asio::io_context& ioContext;
    Strand& strand;
    boost::asio::ip::tcp::resolver resolver;
    boost::asio::steady_timer retryTimer;
    tavl::redis::redis_connection redisConnection;
    // Retries a flush whose commands the connection could not take yet.
    boost::asio::steady_timer flushTimer;
    std::deque<Record> pendingRecords;
    // A part of the queue is on its way; the rest follows once it is answered.
    bool flushing = false;
    // Records dropped since the connection was last up.
    uint64_t droppedRecords = 0;

    // Written only on the owning thread.
    std::atomic<bool> closed{true};
};
