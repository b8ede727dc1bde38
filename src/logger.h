#pragma once

// The logging entry point of the whole server, with the levels that are dropped before formatting.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

// The single diagnostic entry point. Only info, warn, err and critical produce output; the others are
// dropped before anything is formatted.
template <typename... Args>
inline void LOG(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) {
    switch (level) {
    case spdlog::level::info:
    case spdlog::level::warn:
    case spdlog::level::err:
    case spdlog::level::critical:
        spdlog::default_logger_raw()->log(spdlog::source_loc{"src/logger", 0, "LOG"}, level, format,
                                          std::forward<Args>(args)...);
        break;
    default:
        break;
    }
}

// Text from outside (a header value, a user name, a title) made safe for a log line: a quote, a
// backslash or a control byte becomes \xhh, as in the access log's fields.
std::string escapeLogText(const std::string& text);

// Sets up the error, access and playlist loggers once per process. A set-up failure prints
// "Log initialization failed: " and the reason; what was created before it stays in place. From then
// on SIGTERM and SIGINT flush the logs before they end the process.
void initLogging(const std::string& errorLogPath, const std::string& accessLogPath,
                 const std::string& playlistLogPath, uint64_t errorMaxSize, uint64_t errorMaxFiles,
                 uint64_t accessMaxSize, uint64_t accessMaxFiles, uint64_t playlistMaxSize,
                 uint64_t playlistMaxFiles);

// Writes out every line queued so far in the three logs before it returns (or the timeout passes).
// From initLogging on, SIGTERM and SIGINT call it before they end the process.
void flushLogs(std::chrono::milliseconds timeout);

// True once initLogging has run, whether or not it succeeded.
bool loggingInitialised();

// True when the one initLogging call failed (the process reports it and ends at start-up).
bool loggingSetupFailed();

// One line of the combined access log per closed session or answered request.
void writeAccessLog(std::string_view clientAddress, std::string_view requestLine, int status, int64_t bytesSent,
                    std::string_view referer, std::string_view userAgent, float ageSeconds);

// One line of the playlist log per metadata change of a mount.
void writePlaylistLog(const std::string& mount, uint64_t listenerCount, const std::string& song);

// Drains the queue, flushes and drops every logger (process end).
void shutdownLogging();
