// Set-up of the three loggers (error, access, playlist) and the two line writers.
// Everything here runs on the calling thread: formatting and enqueueing only (access lines in batches);
// the logging library's single writer thread does the file I/O.

#include "logger.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace {

std::atomic<bool> initialised{false};
std::atomic<bool> setupFailed{false};

constexpr std::size_t queueSize = 10000;
constexpr char hexDigits[] = "0123456789abcdef";

bool isControlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

void appendHexEscape(std::string& out, unsigned char c) {
    out += "\\x";
    out += hexDigits[c >> 4];
    out += hexDigits[c & 0x0f];
}

// Access-log text fields sit between double quotes or spaces, so a quote, a backslash or a control
// byte from a client would let it end the field or start a line of its own; all three become \xhh.
std::string escapeAccessField(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\' || isControlByte(c)) {
            appendHexEscape(out, c);
        } else {
            out += ch;
        }
    }
    return out;
}

} // namespace

std::string escapeLogText(const std::string& text) { return escapeAccessField(text); }

namespace {

// The song is the last "|"-separated field: a backslash is doubled first so that "\|" always means
// a literal pipe, and control bytes become \xhh so that the song stays on its line.
std::string escapePlaylistSong(const std::string& song) {
    std::string out;
    out.reserve(song.size());
    for (char ch : song) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '|') {
            out += "\\|";
        } else if (isControlByte(c)) {
            appendHexEscape(out, c);
        } else {
            out += ch;
        }
    }
    return out;
}

// Local time in the common log format, e.g. 14/May/2026:11:13:15 -0400. fmt::localtime throws
// fmt::format_error("time_t value out of range") when the conversion fails.
std::string logTimeText() {
    std::tm local = fmt::localtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    char buffer[64];
    std::size_t length = std::strftime(buffer, sizeof buffer, "%d/%b/%Y:%H:%M:%S %z", &local);
    return std::string(buffer, length);
}

// Access lines are handed to the logging library in batches: a queued message costs its writer thread a
// wake-up, which at many requests a second cost more than the lines themselves. A batch goes when it
// holds accessBatchLines lines, else within accessBatchDelay of its first line, and before every flush.
constexpr std::size_t accessBatchLines = 64;
constexpr auto accessBatchDelay = std::chrono::milliseconds(100);

class AccessLineBatch {
  public:
    void add(std::string line) {
        std::string full;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!lines.empty()) {
                lines += '\n';
            }
            lines += line;
            if (++count >= accessBatchLines) {
                full.swap(lines);
                count = 0;
            }
        }
        if (!full.empty()) {
            emit(full);
        }
    }

    // Hands what is pending to the logger.
    void hand() {
        std::string pending;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending.swap(lines);
            count = 0;
        }
        if (!pending.empty()) {
            emit(pending);
        }
    }

    // The thread that hands a batch on within accessBatchDelay of its first line.
    void startTimer() {
        std::lock_guard<std::mutex> lock(timerMutex);
        if (timer.joinable()) {
            return;
        }
        stopping = false;
        timer = std::thread([this] {
            std::unique_lock<std::mutex> held(timerMutex);
            while (!stopping) {
                timerWake.wait_for(held, accessBatchDelay, [this] { return stopping; });
                held.unlock();
                hand();
                held.lock();
            }
        });
    }

    void stopTimer() {
        {
            std::lock_guard<std::mutex> lock(timerMutex);
            stopping = true;
        }
        timerWake.notify_all();
        if (timer.joinable() && timer.get_id() != std::this_thread::get_id()) {
            timer.join();
        }
        hand();
    }

  private:
    static void emit(const std::string& text) {
        if (auto logger = spdlog::get("access_logger")) {
            logger->info("{}", text);
        }
    }

    std::mutex mutex;
    std::string lines;
    std::size_t count = 0;
    std::mutex timerMutex;
    std::condition_variable timerWake;
    bool stopping = false;
    std::thread timer;
};

AccessLineBatch& accessLineBatch() {
    // Never destroyed: a worker may still write a line while the process ends.
    static auto* batch = new AccessLineBatch();
    return *batch;
}

// Reports when the logging thread reaches the one message it is given: every message queued before it
// (lines and flushes) has been handled by then, as the single writer thread takes them in order.
class FlushMarkerSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::future<void> reached() { return promise.get_future(); }

  protected:
    void sink_it_(const spdlog::details::log_msg&) override {
        if (!done) {
            done = true;
            promise.set_value();
        }
    }
    void flush_() override {}

  private:
    std::promise<void> promise;
    bool done = false;
};

// The longest a stop signal waits for the logs before the process ends anyway.
constexpr auto stopFlushTimeout = std::chrono::seconds(3);

std::once_flag stopSignalsOnce;

// SIGTERM and SIGINT are blocked in the calling thread, and so in every thread started after it, and
// taken by one thread of their own, which flushes the logs and then ends the process with the signal's
// default action: the process still ends at once, with the same status.
void flushLogsOnStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        return;
    }
    std::thread([stopSignals] {
        int number = 0;
        if (sigwait(&stopSignals, &number) != 0) {
            return;
        }
        flushLogs(stopFlushTimeout);
        std::signal(number, SIG_DFL);
        sigset_t taken;
        sigemptyset(&taken);
        sigaddset(&taken, number);
        pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
        raise(number);
        _exit(128 + number);
    }).detach();
}

} // namespace

void flushLogs(std::chrono::milliseconds timeout) {
    accessLineBatch().hand();
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    // Asynchronous loggers only queue their flush: wait until the writer thread has got past it.
    auto pool = spdlog::thread_pool();
    if (!pool) {
        return;
    }
    auto marker = std::make_shared<FlushMarkerSink>();
    std::future<void> reached = marker->reached();
    auto logger = std::make_shared<spdlog::async_logger>("flush_marker", marker, pool,
                                                         spdlog::async_overflow_policy::block);
    logger->info("");
    reached.wait_for(timeout);
}

void initLogging(const std::string& errorLogPath, const std::string& accessLogPath,
                 const std::string& playlistLogPath, uint64_t errorMaxSize, uint64_t errorMaxFiles,
                 uint64_t accessMaxSize, uint64_t accessMaxFiles, uint64_t playlistMaxSize,
                 uint64_t playlistMaxFiles) {
    if (initialised.load()) {
        std::fputs("Logging already initialized.\n", stderr);
        return;
    }

    // Before the logging library starts its threads, so that they too leave the stop signals to the
    // thread that flushes.
    std::call_once(stopSignalsOnce, flushLogsOnStopSignals);

    try {
        spdlog::init_thread_pool(queueSize, 1);

        auto consoleSink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        consoleSink->set_level(spdlog::level::info);
        consoleSink->set_pattern("%v");

        auto errorFileSink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            errorLogPath, errorMaxSize, errorMaxFiles, false);

        // A diagnostic never makes its caller wait: under overload it displaces the oldest queued
        // message instead.
        auto errorLogger = std::make_shared<spdlog::async_logger>(
            "error_logger", spdlog::sinks_init_list{consoleSink, errorFileSink}, spdlog::thread_pool(),
            spdlog::async_overflow_policy::overrun_oldest);
        spdlog::set_default_logger(errorLogger);
        errorLogger->set_level(spdlog::level::info);
        errorFileSink->set_pattern("[%Y-%m-%d %T.%e %z] [%l] %v");
        errorLogger->flush_on(spdlog::level::info);

        auto accessLogger = spdlog::rotating_logger_mt<spdlog::async_factory>(
            "access_logger", accessLogPath, accessMaxSize, accessMaxFiles, false);
        accessLogger->set_pattern("%v");
        accessLineBatch().startTimer();

        spdlog::flush_every(std::chrono::seconds(5));

        auto playlistLogger = spdlog::rotating_logger_mt<spdlog::async_factory>(
            "playlist_logger", playlistLogPath, playlistMaxSize, playlistMaxFiles, false);
        playlistLogger->set_pattern("%v");
    } catch (const spdlog::spdlog_ex& ex) {
        // Whatever was created before the failure stays in place; diagnostics stay on the console
        // logger when the error logger could not be made.
        setupFailed.store(true);
        fmt::print(stdout, "Log initialization failed: {}\n", ex.what());
        std::fflush(stdout);
    }

    initialised.store(true);
}

bool loggingInitialised() { return initialised.load(); }

bool loggingSetupFailed() { return setupFailed.load(); }

void writeAccessLog(const std::string& clientAddress, const std::string& requestLine, int status,
                    int64_t bytesSent, const std::string& referer, const std::string& userAgent,
                    float ageSeconds) {
    std::string timeText = logTimeText();
    auto logger = spdlog::get("access_logger");
    if (!logger || !logger->should_log(spdlog::level::info)) {
        return;
    }
    accessLineBatch().add(fmt::format("{} - - [{}] \"{}\" {} {} \"{}\" \"{}\" {}", escapeAccessField(clientAddress),
                                      timeText, escapeAccessField(requestLine), status, bytesSent,
                                      escapeAccessField(referer), escapeAccessField(userAgent),
                                      std::lround(ageSeconds)));
}

void writePlaylistLog(const std::string& mount, uint64_t listenerCount, const std::string& song) {
    std::string timeText = logTimeText();
    auto logger = spdlog::get("playlist_logger");
    if (!logger || !logger->should_log(spdlog::level::info)) {
        return;
    }
    logger->info("{}|{}|{}|{}", timeText, mount, listenerCount, escapePlaylistSong(song));
}

void shutdownLogging() {
    accessLineBatch().stopTimer();
    spdlog::shutdown();
}
