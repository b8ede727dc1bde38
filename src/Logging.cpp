// Set-up of the three loggers (error, access, playlist) and the two line writers.
// Everything here runs on the calling thread: formatting and enqueueing only (access lines in batches);
// the logging library's single writer thread does the file I/O.

#include "logger.h"
#include "LogFiles.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace {

std::atomic<bool> initialised{false};
std::atomic<bool> setupFailed{false};

constexpr std::size_t queueSize = 10000;
constexpr char hexDigits[] = "0123456789abcdef";

constexpr bool isControlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

void appendHexEscape(std::string& out, unsigned char c) {
    out += "\\x";
    out += hexDigits[c >> 4];
    out += hexDigits[c & 0x0f];
}

// Access-log text fields sit between double quotes or spaces, so a quote, a backslash or a control
// byte from a client would let it end the field or start a line of its own; all three become \xhh.
// The bytes that the access fields escape, by value.
constexpr std::array<bool, 256> accessEscapes = [] {
    std::array<bool, 256> table{};
    for (std::size_t c = 0; c < table.size(); ++c) {
        table[c] = c == '"' || c == '\\' || isControlByte(static_cast<unsigned char>(c));
    }
    return table;
}();

constexpr uint64_t lowBytes = 0x0101010101010101ULL;
constexpr uint64_t highBits = 0x8080808080808080ULL;

// Whether a byte of word is zero (exact as a yes or no: a borrow only runs on from a byte that is zero).
constexpr uint64_t zeroByteIn(uint64_t word) { return (word - lowBytes) & ~word & highBits; }

// Whether any of the eight bytes of word is one that the access fields escape.
constexpr bool escapeIn(uint64_t word) {
    const uint64_t control = (word - lowBytes * 0x20) & ~word & highBits;
    return (control | zeroByteIn(word ^ (lowBytes * '"')) | zeroByteIn(word ^ (lowBytes * '\\')) |
            zeroByteIn(word ^ (lowBytes * 0x7f))) != 0;
}

char* putAccessByte(char* out, char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (!accessEscapes[byte]) {
        *out = c;
        return out + 1;
    }
    out[0] = '\\';
    out[1] = 'x';
    out[2] = hexDigits[byte >> 4];
    out[3] = hexDigits[byte & 0x0f];
    return out + 4;
}

// Escapes text into room of at least four bytes for each byte of text: eight bytes at a time while
// none of them needs an escape, as almost every field is.
char* putAccessField(char* out, std::string_view text) {
    const char* in = text.data();
    const char* const end = in + text.size();
    for (; end - in >= 8; in += 8) {
        uint64_t word = 0;
        std::memcpy(&word, in, sizeof word);
        if (!escapeIn(word)) {
            std::memcpy(out, in, sizeof word);
            out += sizeof word;
            continue;
        }
        for (int i = 0; i < 8; ++i) {
            out = putAccessByte(out, in[i]);
        }
    }
    for (; in != end; ++in) {
        out = putAccessByte(out, *in);
    }
    return out;
}

std::string escapeAccessField(const std::string& text) {
    std::string out(4 * text.size(), '\0');
    out.resize(static_cast<std::size_t>(putAccessField(out.data(), text) - out.data()));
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
const std::string& logTimeText() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // Every line of a second carries the same text: it is made once per second and thread.
    thread_local std::time_t madeFor = -1;
    thread_local std::string text;
    if (now != madeFor) {
        std::tm local = fmt::localtime(now);
        char buffer[64];
        const std::size_t length = std::strftime(buffer, sizeof buffer, "%d/%b/%Y:%H:%M:%S %z", &local);
        text.assign(buffer, length);
        madeFor = now;
    }
    return text;
}

// Access lines are handed to the logging library in batches: a queued message costs its writer thread a
// wake-up, which at many requests a second cost more than the lines themselves. A batch goes when it
// holds accessBatchLines lines, else within accessBatchDelay of its first line, and before every flush.
// The timer thread sleeps while no batch is open, so that an idle server is not woken ten times a second.
constexpr std::size_t accessBatchLines = 64;

// The access logger, found once when it is made rather than by name for every line; null before the
// set-up, after a failed one and from shutdownLogging on. No logger it ever pointed to is destroyed, a
// replaced one included, so that a worker that read the pointer just before shutdownLogging or a second
// set-up still writes into a live object. Set-ups are few (one a process), so the kept ones cost nothing.
std::atomic<spdlog::logger*> accessLoggerInUse{nullptr};

spdlog::logger* accessLogger() { return accessLoggerInUse.load(std::memory_order_acquire); }

void publishAccessLogger(std::shared_ptr<spdlog::logger> logger) {
    static auto* kept = new std::vector<std::shared_ptr<spdlog::logger>>();
    kept->push_back(std::move(logger));
    accessLoggerInUse.store(kept->back().get(), std::memory_order_release);
}
constexpr auto accessBatchDelay = std::chrono::milliseconds(100);
constexpr std::size_t accessBatchReserveLimit = 64 * 1024;

class AccessLineBatch {
  public:
    void add(std::string_view line) {
        std::string full;
        bool opened = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            opened = lines.empty();
            if (opened) {
                // A batch takes about the room of the last full one (within a bound, should that one have
                // held a few very long lines), so that it is not grown line by line.
                lines.reserve(std::min(lastBatchSize, accessBatchReserveLimit));
            } else {
                lines += '\n';
            }
            lines += line;
            if (++count >= accessBatchLines) {
                lastBatchSize = lines.size();
                full.swap(lines);
                count = 0;
            }
        }
        if (!full.empty()) {
            emit(full);
        }
        if (opened) {
            // The first line of a batch starts the timer's delay; a batch open already has it running.
            bool wake = false;
            {
                std::lock_guard<std::mutex> lock(timerMutex);
                wake = !batchOpen;
                batchOpen = true;
            }
            if (wake) {
                timerWake.notify_one();
            }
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
                timerWake.wait(held, [this] { return stopping || batchOpen; });
                timerWake.wait_for(held, accessBatchDelay, [this] { return stopping; });
                // Cleared before the hand-over: a line added during it opens the next batch's delay.
                batchOpen = false;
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
        if (auto* logger = accessLogger()) {
            logger->info("{}", text);
        }
    }

    std::mutex mutex;
    std::string lines;
    std::size_t count = 0;
    std::size_t lastBatchSize = 0;
    std::mutex timerMutex;
    std::condition_variable timerWake;
    bool stopping = false;
    // A line is waiting for the timer's hand-over (guarded by timerMutex).
    bool batchOpen = false;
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

// A log file that is rotated by size, line by line, and that can be opened again at its path. An access
// batch is one message of many lines: each line is weighed on its own, so no file passes the maximum size
// (a single line longer than the maximum gets a file of its own). Older files are named as the logging
// library names them (access.1.log, access.2.log, ...). The sink's mutex guards the file against the
// writer thread, so a reopen from another thread is safe.
class ReopenableRotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    ReopenableRotatingFileSink(std::string pathIn, std::size_t maxSizeIn, std::size_t maxFilesIn)
        : path(std::move(pathIn)), maxSize(maxSizeIn), maxFiles(maxFilesIn) {
        if (maxSize == 0) {
            spdlog::throw_spdlog_ex("rotating sink constructor: max_size arg cannot be zero");
        }
        if (maxFiles > 200000) {
            spdlog::throw_spdlog_ex("rotating sink constructor: max_files arg cannot exceed 200000");
        }
        spdlog::details::os::create_dir(spdlog::details::os::dir_name(path));
        file = std::fopen(path.c_str(), "ab");
        if (file == nullptr) {
            spdlog::throw_spdlog_ex("Failed opening file " + path + " for writing", errno);
        }
        currentSize = sizeOf(file);
    }
    ~ReopenableRotatingFileSink() override {
        if (file != nullptr) {
            std::fclose(file);
        }
    }

    // Opens the file at its path again (made anew when it was moved away). When that fails the file
    // in use stays in use, so no line is lost.
    void reopen() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::FILE* reopened = std::fopen(path.c_str(), "ab");
        if (reopened == nullptr) {
            std::fprintf(stderr, "Could not reopen %s: %s\n", path.c_str(), std::strerror(errno));
            return;
        }
        std::fclose(file);
        file = reopened;
        currentSize = sizeOf(file);
    }

    const std::string& filePath() const { return path; }

    // Gives the open file to the account: the descriptor in use, never a name a link could redirect,
    // and only a regular file (a log on /dev/null or a terminal stays as it is). Empty on success.
    std::string giveTo(uid_t user, gid_t group) {
        std::lock_guard<std::mutex> lock(mutex_);
        struct stat status {};
        const int fd = fileno(file);
        if (::fstat(fd, &status) != 0) {
            return path + ": " + std::strerror(errno);
        }
        if (!S_ISREG(status.st_mode) || ::fchown(fd, user, group) == 0) {
            return {};
        }
        return path + ": " + std::strerror(errno);
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::string_view rest(formatted.data(), formatted.size());
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
            writeLine(rest.substr(0, length));
            rest.remove_prefix(length);
        }
    }

    void flush_() override { std::fflush(file); }

  private:
    static std::size_t sizeOf(std::FILE* opened) {
        std::fseek(opened, 0, SEEK_END);
        const long at = std::ftell(opened);
        return at < 0 ? 0 : static_cast<std::size_t>(at);
    }

    void writeLine(std::string_view line) {
        if (currentSize > 0 && currentSize + line.size() > maxSize) {
            rotate();
        }
        if (std::fwrite(line.data(), 1, line.size(), file) != line.size()) {
            spdlog::throw_spdlog_ex("Failed writing to file " + path, errno);
        }
        currentSize += line.size();
    }

    // log -> log.1, log.1 -> log.2, ..., the oldest is dropped; then a new empty log. A rename or open
    // that fails leaves the current file in use (appended to) rather than losing its lines.
    void rotate() {
        std::fflush(file);
        for (std::size_t index = maxFiles; index > 0; --index) {
            const std::string from = spdlog::sinks::rotating_file_sink_mt::calc_filename(path, index - 1);
            if (!spdlog::details::os::path_exists(from)) {
                continue;
            }
            const std::string to = spdlog::sinks::rotating_file_sink_mt::calc_filename(path, index);
            (void)std::remove(to.c_str());
            if (std::rename(from.c_str(), to.c_str()) != 0) {
                std::fprintf(stderr, "Could not rotate %s: %s\n", from.c_str(), std::strerror(errno));
                // Tried again once another maximum size has been written, not at every line.
                currentSize = 0;
                return;
            }
        }
        // Without older files to keep, the file starts again empty.
        std::FILE* fresh = std::fopen(path.c_str(), maxFiles == 0 ? "wb" : "ab");
        if (fresh == nullptr) {
            std::fprintf(stderr, "Could not open %s: %s\n", path.c_str(), std::strerror(errno));
            currentSize = 0;
            return;
        }
        std::fclose(file);
        file = fresh;
        currentSize = sizeOf(file);
    }

    const std::string path;
    const std::size_t maxSize;
    const std::size_t maxFiles;
    std::FILE* file = nullptr;
    std::size_t currentSize = 0;
};

// The three log files, for reopenLogs; filled once by initLogging.
std::mutex logFilesMutex;
std::vector<std::shared_ptr<ReopenableRotatingFileSink>> logFiles;

std::shared_ptr<ReopenableRotatingFileSink> makeLogFile(const std::string& path, uint64_t maxSize, uint64_t maxFiles) {
    auto sink = std::make_shared<ReopenableRotatingFileSink>(path, maxSize, maxFiles);
    std::lock_guard<std::mutex> lock(logFilesMutex);
    logFiles.push_back(sink);
    return sink;
}

// A line logger ("access_logger", "playlist_logger") over one log file; the caller waits for room.
std::shared_ptr<spdlog::logger> makeLineLogger(const std::string& name, const std::string& path, uint64_t maxSize,
                                               uint64_t maxFiles) {
    auto logger = std::make_shared<spdlog::async_logger>(name, makeLogFile(path, maxSize, maxFiles),
                                                         spdlog::thread_pool(), spdlog::async_overflow_policy::block);
    spdlog::initialize_logger(logger);
    logger->set_pattern("%v");
    return logger;
}

// The longest a stop signal waits for the logs before the process ends anyway.
constexpr auto stopFlushTimeout = std::chrono::seconds(3);

std::once_flag stopSignalsOnce;

std::mutex beforeStopFlushMutex;
std::function<void()> beforeStopFlush;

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
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(beforeStopFlushMutex);
            hook = beforeStopFlush;
        }
        if (hook) {
            hook();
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

void setBeforeStopFlush(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(beforeStopFlushMutex);
    beforeStopFlush = std::move(hook);
}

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

        auto errorFileSink = makeLogFile(errorLogPath, errorMaxSize, errorMaxFiles);

        // A diagnostic never makes its caller wait: under overload it displaces the oldest queued
        // message instead.
        auto errorLogger = std::make_shared<spdlog::async_logger>(
            "error_logger", spdlog::sinks_init_list{consoleSink, errorFileSink}, spdlog::thread_pool(),
            spdlog::async_overflow_policy::overrun_oldest);
        spdlog::set_default_logger(errorLogger);
        errorLogger->set_level(spdlog::level::info);
        errorFileSink->set_pattern("[%Y-%m-%d %T.%e %z] [%l] %v");
        errorLogger->flush_on(spdlog::level::info);

        publishAccessLogger(makeLineLogger("access_logger", accessLogPath, accessMaxSize, accessMaxFiles));
        accessLineBatch().startTimer();

        spdlog::flush_every(std::chrono::seconds(5));

        makeLineLogger("playlist_logger", playlistLogPath, playlistMaxSize, playlistMaxFiles);
    } catch (const spdlog::spdlog_ex& ex) {
        // Whatever was created before the failure stays in place; diagnostics stay on the console
        // logger when the error logger could not be made.
        setupFailed.store(true);
        fmt::print(stdout, "Log initialization failed: {}\n", ex.what());
        std::fflush(stdout);
    }

    initialised.store(true);
}

void reopenLogs() {
    // What was queued before goes to the new files as well: the writer thread takes the sinks' mutexes.
    std::lock_guard<std::mutex> lock(logFilesMutex);
    for (const auto& file : logFiles) {
        file->reopen();
    }
}

std::vector<std::string> logFilePaths() {
    std::lock_guard<std::mutex> lock(logFilesMutex);
    std::vector<std::string> paths;
    for (const auto& file : logFiles) {
        paths.push_back(file->filePath());
    }
    return paths;
}

std::vector<std::string> giveLogFilesTo(uid_t user, gid_t group) {
    std::lock_guard<std::mutex> lock(logFilesMutex);
    std::vector<std::string> failures;
    for (const auto& file : logFiles) {
        if (std::string failure = file->giveTo(user, group); !failure.empty()) {
            failures.push_back(std::move(failure));
        }
    }
    return failures;
}

bool loggingInitialised() { return initialised.load(); }

bool loggingSetupFailed() { return setupFailed.load(); }

namespace {

char* putText(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

char* putNumber(char* out, long long value) {
    // Twenty characters hold every long long.
    return std::to_chars(out, out + 20, value).ptr;
}

} // namespace

void writeAccessLog(std::string_view clientAddress, std::string_view requestLine, int status, int64_t bytesSent,
                    std::string_view referer, std::string_view userAgent, float ageSeconds) {
    auto* logger = accessLogger();
    if (logger == nullptr || !logger->should_log(spdlog::level::info)) {
        return;
    }
    const std::string& timeText = logTimeText();
    // Written in place into this thread's buffer, which keeps its room from line to line: its size is
    // only raised to the most a line can take (every field byte escaped, the numbers at their longest),
    // so a line costs neither a format string, a string of its own nor a check per piece.
    using namespace std::string_view_literals;
    const std::size_t most = 4 * (clientAddress.size() + requestLine.size() + referer.size() + userAgent.size()) +
                             timeText.size() + 3 * 20 + 32;
    thread_local std::string line;
    if (line.size() < most) {
        line.resize(most);
    }
    char* const begin = line.data();
    char* out = putAccessField(begin, clientAddress);
    out = putText(out, " - - ["sv);
    out = putText(out, timeText);
    out = putText(out, "] \""sv);
    out = putAccessField(out, requestLine);
    out = putText(out, "\" "sv);
    out = putNumber(out, status);
    *out++ = ' ';
    out = putNumber(out, bytesSent);
    out = putText(out, " \""sv);
    out = putAccessField(out, referer);
    out = putText(out, "\" \""sv);
    out = putAccessField(out, userAgent);
    out = putText(out, "\" "sv);
    out = putNumber(out, std::lround(ageSeconds));
    accessLineBatch().add(std::string_view(begin, static_cast<std::size_t>(out - begin)));
}

void writePlaylistLog(const std::string& mount, uint64_t listenerCount, const std::string& song) {
    const std::string& timeText = logTimeText();
    auto logger = spdlog::get("playlist_logger");
    if (!logger || !logger->should_log(spdlog::level::info)) {
        return;
    }
    logger->info("{}|{}|{}|{}", timeText, mount, listenerCount, escapePlaylistSong(song));
}

void shutdownLogging() {
    accessLineBatch().stopTimer();
    accessLoggerInUse.store(nullptr, std::memory_order_release);
    spdlog::shutdown();
}
