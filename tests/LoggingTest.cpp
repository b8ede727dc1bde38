// Logging set-up and the access and playlist line writers. initLogging runs once per process, so
// every LoggingTest case shares one set-up into a temporary directory; the failing set-up runs in a
// child process of its own.

#include "logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kPlaylistMaxSize = 1024;
constexpr uint64_t kPlaylistMaxFiles = 2;

fs::path makeTempDir() {
    std::string pattern = (fs::temp_directory_path() / "tavl-logging-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    return pattern;
}

std::string readLogFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeLogTestFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The lines of a log and of its rotated files, oldest first (name.2.log, name.1.log, name.log).
std::vector<std::string> logLines(const fs::path& dir, const std::string& name) {
    std::vector<std::string> lines;
    for (int index = 10; index >= 0; --index) {
        fs::path path = dir / (index == 0 ? name + ".log" : name + "." + std::to_string(index) + ".log");
        if (fs::exists(path)) {
            for (auto& line : splitLines(readLogFile(path))) {
                lines.push_back(std::move(line));
            }
        }
    }
    return lines;
}

// Polls until the condition holds, asking every logger to flush on each round; bounded by a deadline.
bool waitUntil(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> linesContaining(const std::vector<std::string>& lines, const std::string& needle) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
        if (line.find(needle) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// Redirects a descriptor (stdout or stderr) into a file for the capture's lifetime.
class DescriptorCapture {
public:
    DescriptorCapture(int target, fs::path file) : descriptor(target), path(std::move(file)) {
        std::fflush(nullptr);
        saved = dup(descriptor);
        int opened = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(opened, descriptor);
        close(opened);
    }
    ~DescriptorCapture() {
        std::fflush(nullptr);
        dup2(saved, descriptor);
        close(saved);
    }
    DescriptorCapture(const DescriptorCapture&) = delete;
    DescriptorCapture& operator=(const DescriptorCapture&) = delete;

    std::string text() {
        std::fflush(nullptr);
        return readLogFile(path);
    }

private:
    int descriptor;
    fs::path path;
    int saved;
};

const std::regex accessTime(R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\])");
const std::regex playlistTime(R"(^\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\|)");

class LoggingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = makeTempDir();
        // Left by an earlier run: opening a log must append to it, not rotate it away.
        writeLogTestFile(dir / "access.log", "earlier run\n");
        writeLogTestFile(dir / "error.log", "earlier run\n");
        initLogging((dir / "error.log").string(), (dir / "access.log").string(),
                    (dir / "playlist.log").string(), 10485760, 10, 10485760, 10, kPlaylistMaxSize,
                    kPlaylistMaxFiles);
    }

    static void TearDownTestSuite() {
        shutdownLogging();
        if (::testing::UnitTest::GetInstance()->current_test_suite()->Passed()) {
            fs::remove_all(dir);
        } else {
            std::fprintf(stderr, "Log files kept in %s\n", dir.c_str());
        }
    }

    static inline fs::path dir;
};

TEST_F(LoggingTest, SetUpSucceeds) {
    EXPECT_TRUE(loggingInitialised());
    EXPECT_FALSE(loggingSetupFailed());
    for (const char* name : {"error_logger", "access_logger", "playlist_logger"}) {
        EXPECT_NE(spdlog::get(name), nullptr) << name;
    }
    EXPECT_EQ(spdlog::default_logger(), spdlog::get("error_logger"));
}

struct AccessRow {
    const char* label;
    std::string address;
    std::string requestLine;
    int status;
    int64_t bytes;
    std::string referer;
    std::string userAgent;
    float age;
    std::string expected; // the line with its time text written as [TIME]
};

// Writes every row, then checks that exactly one line starts with each row's (escaped) address and
// that it equals the expected text.
void checkAccessRows(const fs::path& dir, const std::vector<AccessRow>& rows) {
    for (const auto& row : rows) {
        writeAccessLog(row.address, row.requestLine, row.status, row.bytes, row.referer, row.userAgent,
                       row.age);
    }
    auto keyOf = [](const AccessRow& row) { return row.expected.substr(0, row.expected.find(" [TIME]")) + " ["; };
    auto linesOf = [&](const AccessRow& row) {
        std::vector<std::string> found;
        for (const auto& line : logLines(dir, "access")) {
            if (line.rfind(keyOf(row), 0) == 0) {
                found.push_back(std::regex_replace(line, accessTime, "[TIME]",
                                                   std::regex_constants::format_first_only));
            }
        }
        return found;
    };
    ASSERT_TRUE(waitUntil([&] { return !linesOf(rows.back()).empty(); }));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto found = linesOf(row);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0], row.expected);
    }
}

TEST_F(LoggingTest, AccessLineUsesCombinedFormatWithRoundedAge) {
    checkAccessRows(
        dir,
        {
            {"no referer, age 3600.4", "192.0.2.1", "GET /live HTTP/1.1", 200, 123456, "-", "VLC/3.0.18", 3600.4f,
             R"(192.0.2.1 - - [TIME] "GET /live HTTP/1.1" 200 123456 "-" "VLC/3.0.18" 3600)"},
            // Halves go away from zero, not to even.
            {"age 2.5 rounds up", "192.0.2.2", "GET /a HTTP/1.1", 404, 0, "http://example.com/", "curl/8", 2.5f,
             R"(192.0.2.2 - - [TIME] "GET /a HTTP/1.1" 404 0 "http://example.com/" "curl/8" 3)"},
            {"age 0.5 rounds up", "192.0.2.3", "HEAD /b HTTP/1.0", 200, 7, "-", "-", 0.5f,
             R"(192.0.2.3 - - [TIME] "HEAD /b HTTP/1.0" 200 7 "-" "-" 1)"},
            {"age 1.49 rounds down", "192.0.2.4", "GET /c HTTP/1.1", 206, 9876543210, "-", "-", 1.49f,
             R"(192.0.2.4 - - [TIME] "GET /c HTTP/1.1" 206 9876543210 "-" "-" 1)"},
            {"request reader's own line", "192.0.2.5", "BREW /pot HTTP/1.1", 400, 0, "-", "-", 0.0f,
             R"(192.0.2.5 - - [TIME] "BREW /pot HTTP/1.1" 400 0 "-" "-" 0)"},
        });
}

TEST_F(LoggingTest, AccessFieldsCannotForgeLinesOrFields) {
    checkAccessRows(
        dir,
        {
            {"quote and CR LF in request line", "198.51.100.1",
             "GET /\" 200 1 \"-\" \"-\" 0\r\nforged - - [01/Jan/2000:00:00:00 +0000] \"GET / HTTP/1.1", 200, 1,
             "-", "-", 0.0f,
             R"(198.51.100.1 - - [TIME] "GET /\x22 200 1 \x22-\x22 \x22-\x22 0\x0d\x0aforged - - [01/Jan/2000:00:00:00 +0000] \x22GET / HTTP/1.1" 200 1 "-" "-" 0)"},
            {"backslash and quote in user agent", "198.51.100.2", "GET / HTTP/1.1", 200, 1, "-",
             "a\\\" \"b", 0.0f, R"(198.51.100.2 - - [TIME] "GET / HTTP/1.1" 200 1 "-" "a\x5c\x22 \x22b" 0)"},
            {"line feed, tab and DEL in referer", "198.51.100.3", "GET / HTTP/1.1", 200, 1,
             "http://x/\nforged\t\x7f", "-", 0.0f,
             R"(198.51.100.3 - - [TIME] "GET / HTTP/1.1" 200 1 "http://x/\x0aforged\x09\x7f" "-" 0)"},
            {"NUL in request line", "198.51.100.4", std::string("GET /\0x HTTP/1.1", 16), 200, 1, "-", "-", 0.0f,
             R"(198.51.100.4 - - [TIME] "GET /\x00x HTTP/1.1" 200 1 "-" "-" 0)"},
            {"UTF-8 passes unchanged", "198.51.100.5", "GET /caf\xc3\xa9 HTTP/1.1", 200, 1, "-",
             "Lecteur \xc3\xa9t\xc3\xa9", 0.0f,
             "198.51.100.5 - - [TIME] \"GET /caf\xc3\xa9 HTTP/1.1\" 200 1 \"-\" \"Lecteur \xc3\xa9t\xc3\xa9\" 0"},
            // Fields are scanned eight bytes at a time: escapes at the last and first byte of a run and
            // in the run's last byte before a short tail.
            {"escapes at the edges of eight-byte runs", "198.51.100.7", "GET / HTTP/1.1", 200, 1, "-",
             "abcdefg\"\\ijklmn\x1fop", 0.0f,
             R"(198.51.100.7 - - [TIME] "GET / HTTP/1.1" 200 1 "-" "abcdefg\x22\x5cijklmn\x1fop" 0)"},
            // The address comes from a header when a real-ip header is configured.
            {"CR LF in address", "198.51.100.6\r\nforged", "GET / HTTP/1.1", 200, 1, "-", "-", 0.0f,
             R"(198.51.100.6\x0d\x0aforged - - [TIME] "GET / HTTP/1.1" 200 1 "-" "-" 0)"},
        });
    for (const auto& line : logLines(dir, "access")) {
        EXPECT_NE(line.rfind("forged", 0), 0u) << line;
    }
}

TEST_F(LoggingTest, PlaylistLineEndsWithEscapedSong) {
    struct Row {
        const char* label;
        std::string mount;
        uint64_t listeners;
        std::string song;
        std::string expected; // the line with its time text written as TIME
    };
    const std::vector<Row> rows = {
        {"pipe", "/live", 12, "a|b", R"(TIME|/live|12|a\|b)"},
        // A backslash before a pipe must not read back as an escaped pipe.
        {"backslash before pipe", "/pl-backslash", 0, "x\\|y\\", R"(TIME|/pl-backslash|0|x\\\|y\\)"},
        {"line feed and CR", "/pl-newline", 3, "one\r\nforged|1|2", R"(TIME|/pl-newline|3|one\x0d\x0aforged\|1\|2)"},
        {"NUL and tab", "/pl-control", 18446744073709551615u, std::string("a\0b\tc", 5),
         R"(TIME|/pl-control|18446744073709551615|a\x00b\x09c)"},
        {"UTF-8 passes unchanged", "/pl-utf8", 1, "Bj\xc3\xb6rk \xe2\x80\x93 J\xc3\xb3ga",
         "TIME|/pl-utf8|1|Bj\xc3\xb6rk \xe2\x80\x93 J\xc3\xb3ga"},
    };
    for (const auto& row : rows) {
        writePlaylistLog(row.mount, row.listeners, row.song);
    }
    ASSERT_TRUE(waitUntil([&] { return !linesContaining(logLines(dir, "playlist"), "|/pl-utf8|").empty(); }));
    auto lines = logLines(dir, "playlist");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto found = linesContaining(lines, "|" + row.mount + "|");
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(std::regex_replace(found[0], playlistTime, "TIME|"), row.expected);
    }
    for (const auto& line : lines) {
        EXPECT_NE(line.rfind("forged", 0), 0u) << line;
    }
}

TEST_F(LoggingTest, PlaylistLogRotatesAtMaximumSizeAndKeepsTwoOlderFiles) {
    constexpr int count = 100; // about 7 KiB: several rotations of a 1 KiB log
    for (int index = 0; index < count; ++index) {
        writePlaylistLog("/rot", static_cast<uint64_t>(index), fmt::format("rotation song {:03}", index));
    }
    const std::string lastSong = fmt::format("rotation song {:03}", count - 1);
    ASSERT_TRUE(waitUntil([&] { return readLogFile(dir / "playlist.log").find(lastSong) != std::string::npos; }));

    EXPECT_TRUE(fs::exists(dir / "playlist.1.log"));
    EXPECT_TRUE(fs::exists(dir / "playlist.2.log"));
    EXPECT_FALSE(fs::exists(dir / "playlist.3.log"));
    for (const char* name : {"playlist.log", "playlist.1.log", "playlist.2.log"}) {
        EXPECT_LE(fs::file_size(dir / name), kPlaylistMaxSize) << name;
    }

    // What is kept is the newest run of lines, in order and without gaps; the oldest are gone.
    std::vector<int> kept;
    for (const auto& line : linesContaining(logLines(dir, "playlist"), "|/rot|")) {
        kept.push_back(std::stoi(line.substr(line.size() - 3)));
    }
    ASSERT_FALSE(kept.empty());
    EXPECT_GT(kept.front(), 0);
    EXPECT_EQ(kept.back(), count - 1);
    for (std::size_t i = 1; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i], kept[i - 1] + 1) << "at " << i;
    }
}

// The access and playlist logs are otherwise written out only every 5 seconds.
TEST_F(LoggingTest, FlushLogsWritesOutEveryQueuedLineBeforeItReturns) {
    for (int i = 0; i < 200; ++i) {
        writeAccessLog("192.0.2.77", "GET /flushed-" + std::to_string(i) + " HTTP/1.1", 200, 1, "-", "-", 0.0f);
    }
    writePlaylistLog("/flushed", 1, "last song");
    flushLogs(std::chrono::seconds(5));
    const std::string access = readLogFile(dir / "access.log");
    for (int i = 0; i < 200; ++i) {
        EXPECT_NE(access.find("\"GET /flushed-" + std::to_string(i) + " HTTP/1.1\""), std::string::npos) << i;
    }
    EXPECT_NE(readLogFile(dir / "playlist.log").find("|/flushed|1|last song"), std::string::npos);
}

TEST_F(LoggingTest, ExistingLogsAreAppendedToNotRotatedOnOpen) {
    writeAccessLog("203.0.113.9", "GET /append HTTP/1.1", 200, 1, "-", "-", 0.0f);
    LOG(spdlog::level::warn, "appended diagnostic");
    ASSERT_TRUE(waitUntil([&] {
        return readLogFile(dir / "access.log").find("203.0.113.9") != std::string::npos &&
               readLogFile(dir / "error.log").find("appended diagnostic") != std::string::npos;
    }));
    for (const char* name : {"access", "error"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(readLogFile(dir / (std::string(name) + ".log")).rfind("earlier run\n", 0), 0u);
        EXPECT_FALSE(fs::exists(dir / (std::string(name) + ".1.log")));
    }
}

// The batch timer sleeps while no line waits: each lone line, also one after the timer went idle, must
// still reach the file within the batch delay, with no flush asked for.
TEST_F(LoggingTest, LoneAccessLinesReachTheFileAfterIdleSpells) {
    for (const char* address : {"198.51.100.21", "198.51.100.22"}) {
        SCOPED_TRACE(address);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        writeAccessLog(address, "GET /lone HTTP/1.1", 200, 1, "-", "-", 0.0f);
        EXPECT_TRUE(waitUntil([&] { return readLogFile(dir / "access.log").find(address) != std::string::npos; }));
    }
}

TEST_F(LoggingTest, SecondInitIsRefusedAndChangesNothing) {
    fs::path other = dir / "other";
    std::string stderrText;
    {
        DescriptorCapture capture(STDERR_FILENO, dir / "stderr.txt");
        initLogging((other / "error.log").string(), (other / "access.log").string(),
                    (other / "playlist.log").string(), 1024, 1, 1024, 1, 1024, 1);
        stderrText = capture.text();
    }
    EXPECT_EQ(stderrText, "Logging already initialized.\n");
    EXPECT_FALSE(fs::exists(other));
    EXPECT_FALSE(loggingSetupFailed());

    writeAccessLog("203.0.113.10", "GET /after-second-init HTTP/1.1", 200, 1, "-", "-", 0.0f);
    EXPECT_TRUE(waitUntil([&] { return readLogFile(dir / "access.log").find("203.0.113.10") != std::string::npos; }));
}

TEST_F(LoggingTest, DiagnosticsGoBareToConsoleAndDatedToErrorFileAndDebugIsDropped) {
    DescriptorCapture capture(STDOUT_FILENO, dir / "stdout.txt");
    // Queued before the info line: had they been written, they would show up before it.
    LOG(spdlog::level::debug, "dropped debug {}", 1);
    LOG(spdlog::level::trace, "dropped trace {}", 2);
    LOG(spdlog::level::info, "diagnostic marker {}", 42);

    ASSERT_TRUE(waitUntil([&] {
        return readLogFile(dir / "error.log").find("diagnostic marker 42") != std::string::npos &&
               capture.text().find("diagnostic marker 42\n") != std::string::npos;
    }));
    std::string consoleText = capture.text();
    std::string errorText = readLogFile(dir / "error.log");

    auto consoleLines = splitLines(consoleText);
    EXPECT_NE(std::find(consoleLines.begin(), consoleLines.end(), "diagnostic marker 42"), consoleLines.end())
        << consoleText;
    auto found = linesContaining(splitLines(errorText), "diagnostic marker 42");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        found[0], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:?\d\d\] \[\w+\] diagnostic marker 42)")))
        << found[0];
    for (const std::string& text : {consoleText, errorText}) {
        EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
    }
}

// Runs in the death-test child (a fresh process): a failing set-up, then everything that must still
// work, reported on stderr for the parent to match.
[[noreturn]] void runFailingSetUp(const fs::path& dir) {
    fs::path stdoutPath = dir / "stdout.txt";
    std::fflush(stdout);
    int file = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, STDOUT_FILENO);
    close(file);

    // A regular file used as a directory cannot be written, whoever runs the test.
    initLogging((dir / "notadir" / "x" / "error.log").string(), (dir / "access.log").string(),
                (dir / "playlist.log").string(), 1024, 1, 1024, 1, 1024, 1);
    writeAccessLog("192.0.2.1", "GET / HTTP/1.1", 200, 1, "-", "-", 0.0f);
    writePlaylistLog("/live", 1, "song");
    LOG(spdlog::level::info, "still on the console");
    spdlog::default_logger()->flush();
    std::fflush(stdout);

    // No retry once the flag is set.
    initLogging((dir / "error.log").string(), (dir / "access.log").string(), (dir / "playlist.log").string(),
                1024, 1, 1024, 1, 1024, 1);

    std::fprintf(stderr, "initialised=%d failed=%d access_logger=%d access_file=%d\nstdout<<%s>>\n",
                 loggingInitialised(), loggingSetupFailed(), spdlog::get("access_logger") != nullptr,
                 fs::exists(dir / "access.log"), readLogFile(stdoutPath).c_str());
    std::fflush(stderr);
    fs::remove_all(dir);
    std::_Exit(0);
}

TEST(LoggingDeathTest, UnwritableLogDirIsReportedAndConsoleKeepsLogging) {
    // The child re-runs only this test, so the shared set-up of LoggingTest never runs in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fs::path dir = makeTempDir();
    writeLogTestFile(dir / "notadir", "a regular file\n");
    EXPECT_EXIT(runFailingSetUp(dir), ::testing::ExitedWithCode(0),
                "Logging already initialized\\.\n"
                "initialised=1 failed=1 access_logger=0 access_file=0\n"
                "stdout<<Log initialization failed: [^\n]*notadir/x/error\\.log[^\n]*\n"
                ".*still on the console.*>>");
    fs::remove_all(dir);
}

} // namespace
