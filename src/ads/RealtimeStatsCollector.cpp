// Per-listener statistics in Redis (listening seconds per day, last pre-roll impression): one
// collector per worker thread, its connection, reconnection and reads.

#include "ads/RealtimeStatsCollector.h"

#include "ServerConfig.h"
#include "logger.h"
#include "Timings.h"

#include <boost/asio/bind_executor.hpp>
#include <charconv>
#include <chrono>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

namespace asio = boost::asio;
using boost::system::error_code;
using tavl::redis::reply;

namespace {

// Sizes the buffer of a single socket read, not the largest reply: the connection's reader joins a
// longer reply from several reads.
constexpr std::size_t redisReadSize = 10240;

// The calling thread's identifier as the standard stream output prints it.
std::string threadId() {
    std::ostringstream text;
    text << std::this_thread::get_id();
    return text.str();
}

// A missing user agent is keyed as "-" whoever writes or reads it, so that the listening time written
// when a session closes is found again by the webhook and the pre-roll look-up.
const std::string& agentPart(const std::string& userAgent) {
    // Static because the function returns a reference. In the other case the reference is to the
    // caller's own argument, so the result must be used while that argument lives.
    static const std::string missing = "-";
    return userAgent.empty() ? missing : userAgent;
}

// A whole signed decimal number with an optional sign, else 0.
int64_t parseNumber(const std::string& text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars accepts a leading minus but no plus, so the plus is stepped over here. "+5" gives
    // 5, while "+-5" is refused, as it would otherwise read as -5.
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') {
            return 0;
        }
    }
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    // The number must fill the whole text: "12abc" stops early at 'a' and gives 0, as do empty
    // text and a value beyond 64 bits.
    if (ec != std::errc{} || end != last || first == last) {
        return 0;
    }
    return value;
}

struct RedisSettings {
    std::string hostname;
    uint16_t port = 0;
    std::string password;
};

// Copies the settings under their lock, so callers can use the strings after it is released.
// Nothing is kept between calls, so a reconnect uses the values in force at that time.
RedisSettings redisSettings() {
    const ServerConfig* config = getConfig();
    std::lock_guard<std::recursive_mutex> lock(config->settingsMutex);
    return {config->redisHostname, config->redisPort.load(), config->redisAuthPassword};
}

} // namespace

// Only builds the parts; nothing connects until start(). The io_context and the strand are held by
// reference and must outlive the collector.
RealtimeStatsCollector::RealtimeStatsCollector(asio::io_context& ioContext, Strand& strand)
    : ioContext(ioContext), strand(strand), resolver(ioContext), retryTimer(ioContext),
      redisConnection(ioContext, strand, redisReadSize), flushTimer(ioContext) {}

std::shared_ptr<RealtimeStatsCollector> RealtimeStatsCollector::threadInstance(asio::io_context& ioContext,
                                                                               Strand& strand) {
    thread_local std::shared_ptr<RealtimeStatsCollector> instance;
    if (!instance) {
        instance = std::make_shared<RealtimeStatsCollector>(ioContext, strand);
        // Called after make_shared rather than from the constructor, because connect() uses
        // shared_from_this(), which needs an owning shared pointer to exist already.
        instance->start();
    }
    return instance;
}

void RealtimeStatsCollector::start() {
    const auto settings = redisSettings();
    if (settings.hostname.empty()) {
        return;
    }
    connect(settings.hostname, settings.port);
}

void RealtimeStatsCollector::connect(const std::string& hostname, uint16_t port) {
    // Cleared before the name is resolved, so that records made while the connection is still
    // being set up are queued instead of discarded.
    closed = false;
    LOG(spdlog::level::info, "Thread {}: Connecting to Redis.", threadId());
    resolver.async_resolve(
        hostname, std::to_string(port),
        asio::bind_executor(
            strand, [self = shared_from_this()](const error_code& ec,
                                                const asio::ip::tcp::resolver::results_type& results) {
                self->on_resolve(ec, results);
            }));
}

void RealtimeStatsCollector::on_resolve(const error_code& ec,
                                        const asio::ip::tcp::resolver::results_type& results) {
    if (ec || results.empty()) {
        // An empty result list comes without an error, so host_not_found is put in its place to
        // give the log a message.
        const error_code failure = ec ? ec : make_error_code(asio::error::host_not_found);
        LOG(spdlog::level::err, "Thread {}: Redis failed: {} - {}", threadId(), "resolve", failure.message());
        return;
    }
    // Only the first resolved address is tried. It is turned back into text because the connection
    // takes a numeric address as a string.
    const std::string address = results.begin()->endpoint().address().to_string();
    std::weak_ptr<RealtimeStatsCollector> weak = weak_from_this();
    // The first callback gets the outcome of the attempt, the second a later loss. A failed
    // attempt never reaches the second, so each failure schedules one reconnect. The two flags at
    // the end turn on TCP no-delay and keep-alive.
    redisConnection.connect(
        address, redisSettings().port,
        [self = shared_from_this()](const error_code& result) {
            if (result) {
                LOG(spdlog::level::err, "Thread {}: Redis connect failed. Retrying..", threadId());
                self->scheduleReconnect();
                return;
            }
            LOG(spdlog::level::info, "Thread {}: Connected to Redis.", threadId());
            // AUTH has to be queued before any record, since Redis handles the commands of a
            // connection in order. Its reply is not waited for; the records follow in the same
            // stream.
            self->sendAuth();
            if (self->droppedRecords > 0) {
                LOG(spdlog::level::warn, "Thread {}: {} statistics records were dropped while Redis was away.",
                    threadId(), self->droppedRecords);
                // Back to zero so that the next outage logs its first drop again.
                self->droppedRecords = 0;
            }
            self->flushRecords();
        },
        // Held by the connection for as long as it lasts; a weak pointer keeps the two from owning
        // each other.
        [weak](const error_code& lost) {
            LOG(spdlog::level::err, "Thread {}: Redis connection lost. Error code: {}. Reconnecting...",
                threadId(), lost.message());
            if (auto self = weak.lock()) {
                self->scheduleReconnect();
            }
        },
        true, true);
}

void RealtimeStatsCollector::sendAuth() {
    const std::string password = redisSettings().password;
    if (password.empty()) {
        return;
    }
    redisConnection.send(
        [](const reply& r) {
            // An error reply made by the connection itself, for example when it is lost before the
            // answer, also ends up in this log line.
            if (!(r.is_nil() || r.str == "OK")) {
                LOG(spdlog::level::err, "Unable to authenticate with Redis:");
            }
        },
        tavl::redis::command{"AUTH", password});
}

void RealtimeStatsCollector::scheduleReconnect() {
    LOG(spdlog::level::info, "Thread {}: Scheduling Redis reconnection in 3 seconds...", threadId());
    // Setting a new expiry cancels a wait still pending. Its handler then gets an error and
    // checkRetryConnection returns, so overlapping calls do not each start a connection.
    retryTimer.expires_after(tavl::timings().redisReconnect);
    retryTimer.async_wait(asio::bind_executor(
        strand, [self = shared_from_this()](const error_code& ec) { self->checkRetryConnection(ec); }));
}

void RealtimeStatsCollector::checkRetryConnection(const error_code& ec) {
    if (ec) {
        return;
    }
    // Goes through start() again, so the settings are reread and the host name is resolved afresh.
    start();
}

// A record is queued and dropped as a whole, so an increment is never separated from its expiry.
// With 4096 waiting, one more pushes out the oldest.
void RealtimeStatsCollector::record(Record commands) {
    pendingRecords.push_back(std::move(commands));
    if (pendingRecords.size() > maxPendingRecords) {
        pendingRecords.pop_front();
        // Only the step from 0 to 1 is logged; later drops are just counted, so a long outage does
        // not flood the log.
        if (++droppedRecords == 1) {
            LOG(spdlog::level::warn,
                "Thread {}: Redis statistics queue full ({} records); the oldest are dropped until Redis returns.",
                threadId(), maxPendingRecords);
        }
    }
    flushRecords();
}

void RealtimeStatsCollector::flushRecords() {
    // One batch is under way at a time, which lets a refused batch return to the front without
    // being overtaken. Returning early loses nothing: a new connection and the end of a batch both
    // flush again.
    if (flushing || pendingRecords.empty() || !redisConnection.is_connected()) {
        return;
    }
    // A part of the queue at a time keeps the connection's send buffer well below its bound.
    constexpr std::size_t recordsAtOnce = 256;
    constexpr std::size_t bytesAtOnce = 256 * 1024;
    auto chunk = std::make_shared<std::vector<Record>>();
    std::vector<tavl::redis::command> batch;
    std::size_t bytes = 0;
    // The limits are tested before a record is taken, so the last one may exceed the byte limit,
    // and even an oversized record goes out instead of blocking the queue.
    while (!pendingRecords.empty() && chunk->size() < recordsAtOnce && bytes < bytesAtOnce) {
        for (const auto& command : pendingRecords.front()) {
            for (const auto& part : command) {
                // The 16 allows for each part's length prefix and line ends. An EXPIRE with a
                // 40-byte key and "604800" counts as 6 + 40 + 6 + 48 = 100 bytes.
                bytes += part.size() + 16;
            }
            // Copied, not moved, because the chunk keeps the record in case it has to be queued
            // again.
            batch.push_back(command);
        }
        chunk->push_back(std::move(pendingRecords.front()));
        pendingRecords.pop_front();
    }
    flushing = true;
    struct Progress {
        std::size_t replies = 0;
        bool unsent = false;
    };
    // The callback runs once per command, so the count is shared between its runs. A batch of 256
    // two-command records ends at reply 512.
    auto progress = std::make_shared<Progress>();
    const std::size_t expected = batch.size();
    std::weak_ptr<RealtimeStatsCollector> weak = weak_from_this();
    redisConnection.send_batch(
        [weak, chunk, progress, expected](const reply& r) {
            progress->unsent = progress->unsent || r.unsent;
            if (++progress->replies != expected) {
                return;
            }
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // Must be cleared before flushRecords() is called, which would otherwise return at its
            // first check.
            self->flushing = false;
            // Repeating an INCRBY that had already been applied would count the same listening
            // time twice.
            if (!progress->unsent) {
                // Answered, or lost on the way: a record that may have been applied is not sent again.
                self->flushRecords();
                return;
            }
            // Never sent: back to the front of the queue, in order, within the bound.
            for (auto it = chunk->rbegin(); it != chunk->rend(); ++it) {
                // Walking backwards while pushing to the front restores the order: C, B, A are
                // pushed and A, B, C stand ahead of records queued meanwhile.
                self->pendingRecords.push_front(std::move(*it));
            }
            // The queue may have filled up while the batch was out: 4096 waiting plus 256 returned
            // makes 4352, and the 256 oldest go.
            while (self->pendingRecords.size() > maxPendingRecords) {
                self->pendingRecords.pop_front();
                ++self->droppedRecords;
            }
            // Still connected means the batch was refused, for example by a full send buffer. The
            // pause gives it time to drain, where an immediate retry could be refused over and
            // over. Without a connection, the next successful connect flushes.
            if (self->redisConnection.is_connected()) {
                self->flushTimer.expires_after(std::chrono::milliseconds(100));
                self->flushTimer.async_wait(asio::bind_executor(self->strand, [weak](const error_code& ec) {
                    if (auto again = weak.lock(); again && !ec) {
                        again->flushRecords();
                    }
                }));
            }
        },
        std::move(batch));
}

void RealtimeStatsCollector::logListenerSession(const std::string& mount, const std::string& clientAddress,
                                                const std::string& userAgent, float seconds) {
    // Without a configured Redis nothing is kept.
    if (!(seconds > 1.0F) || closed.load()) {
        // The negated comparison also sends NaN here. Exactly 1.0 is skipped.
        return;
    }
    // The whole amount goes to the day of this call, even when the session began before midnight.
    const std::string key = listenerDurationKey(mount, clientAddress, userAgent, 0);
    // Fractions are cut off, so 61.9 seconds add 61.
    const std::string amount = std::to_string(static_cast<int64_t>(seconds));
    // The expiry is seven days, renewed by each increment. It also clears a bucket long before its
    // day number comes round again the next year.
    record({{"INCRBY", key, amount}, {"EXPIRE", key, "604800"}});
}

void RealtimeStatsCollector::logPrerollImpression(const std::string& mount, const std::string& clientAddress,
                                                  const std::string& userAgent) {
    if (closed.load()) {
        return;
    }
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string timestamp = std::to_string(now);
    LOG(spdlog::level::info, "Logging preroll impression to Redis: {}", timestamp);
    const std::string key = lastPrerollImpressionKey(mount, clientAddress, userAgent);
    // SET removes an existing expiry, so the one-day limit is set again each time.
    record({{"SET", key, timestamp}, {"EXPIRE", key, "86400"}});
}

void RealtimeStatsCollector::readListenerStats(const std::string& mount, const std::string& clientAddress,
                                               const std::string& userAgent, std::shared_ptr<StatsMap> out,
                                               std::function<void()> onDone, std::function<void()> onFail) {
    if (!redisConnection.is_connected()) {
        // Runs inside this call, before it returns. onFail must be set, whereas onDone may be
        // empty.
        onFail();
        return;
    }
    constexpr int days = 7;
    std::vector<tavl::redis::command> batch;
    batch.reserve(days);
    for (int daysAgo = 0; daysAgo < days; ++daysAgo) {
        // Today is asked for first; the one-day figure depends on this order.
        batch.push_back({"GET", listenerDurationKey(mount, clientAddress, userAgent, daysAgo)});
    }
    auto result = std::make_shared<RedisResult>();
    redisConnection.send_batch(
        [result, out = std::move(out), onDone = std::move(onDone), onFail = std::move(onFail)](const reply& r) {
            if (r.unanswered) {
                result->unanswered = true;
            } else {
                result->total += replyNumber(r);
            }
            result->replyCount += 1;
            if (result->replyCount == 1) {
                // Replies come in the order of the commands, so the sum at this point is today's
                // alone. With 120 today, 300 yesterday and nil for the rest, the fields become
                // "120" and "420".
                result->firstTotal = result->total;
            }
            if (result->replyCount != days) {
                return;
            }
            // Without every answer the listener goes on without the fields rather than with made-up ones.
            if (result->unanswered) {
                onFail();
                return;
            }
            (*out)["listener-duration-1day"] = std::to_string(result->firstTotal);
            (*out)["listener-duration-7day"] = std::to_string(result->total);
            if (onDone) {
                onDone();
            }
        },
        std::move(batch));
}

void RealtimeStatsCollector::readLastPrerollImpressionTimestamp(
    const std::string& mount, const std::string& clientAddress, const std::string& userAgent,
    std::shared_ptr<StatsMap> out, std::function<void()> onDone, std::function<void()> onFail) {
    if (!redisConnection.is_connected()) {
        onFail();
        return;
    }
    // A listener with no stored impression, or an expired one, gets "0" through the nil reply and
    // onDone, not onFail.
    redisConnection.send(
        [out = std::move(out), onDone = std::move(onDone), onFail = std::move(onFail)](const reply& r) {
            if (r.unanswered) {
                onFail();
                return;
            }
            (*out)["last-preroll-imp-ts"] = std::to_string(replyNumber(r));
            if (onDone) {
                onDone();
            }
        },
        tavl::redis::command{"GET", lastPrerollImpressionKey(mount, clientAddress, userAgent)});
}

int64_t RealtimeStatsCollector::replyNumber(const reply& r) {
    switch (r.type) {
    case reply::kind::nil:
        return 0;
    case reply::kind::integer:
        return r.integer;
    default:
        // The usual path for GET, which returns even counters as text. A server error such as "ERR
        // ..." is not a number and counts as 0.
        return parseNumber(r.str);
    }
}

int RealtimeStatsCollector::dayNumber(int dayOfYear, int daysAgo) {
    // Adding 365 carries the look-back over New Year: day 2, six days ago, gives 361. The second
    // addition keeps the result from going negative for larger look-backs.
    return ((dayOfYear - daysAgo + 365) % 365 + 365) % 365;
}

std::string RealtimeStatsCollector::listenerDurationKey(const std::string& mount,
                                                        const std::string& clientAddress,
                                                        const std::string& userAgent, int daysAgo) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills the caller's own struct, unlike localtime, whose shared result another worker thread
    // could overwrite.
    localtime_r(&now, &local);
    return fmt::format("{}^{}^{}^d{}", mount, clientAddress, agentPart(userAgent),
                       dayNumber(local.tm_yday, daysAgo));
}

std::string RealtimeStatsCollector::lastPrerollImpressionKey(const std::string& mount,
                                                             const std::string& clientAddress,
                                                             const std::string& userAgent) {
    // Has no day part, so each new impression replaces the one before.
    return fmt::format("{}^{}^{}^last_preroll_imp_ts", mount, clientAddress, agentPart(userAgent));
}
