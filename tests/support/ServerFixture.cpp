/*
 * Starts the server under test from generated or given configuration text, talks to it over raw
 * HTTP, and picks apart the answers as plain strings. A test normally starts the server first,
 * then sends requests or spawns peers, and waits by polling the server's output or a mount's
 * answer. The fixture's tree, port, server and peers are the state these steps share, and the
 * string readers at the top depend on none of it.
 */
#include "support/ServerFixture.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace tavl::test {

// Without a CRLF, find gives npos and substr returns the whole text.
std::string statusLineOf(const std::string& response) { return response.substr(0, response.find("\r\n")); }

std::string headOf(const std::string& response) { return response.substr(0, response.find("\r\n\r\n") + 2); }

std::string bodyOf(const std::string& response) {
    const auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// The first matching line wins. A header present with no value gives "", which differs from
// nullopt for an absent one; the status line is passed over because its text before a colon, if it
// has one, is not the wanted name.
std::optional<std::string> headerValue(const std::string& head, const std::string& name) {
    const auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    };
    const std::string wanted = lower(name);
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos || lower(line.substr(0, colon)) != wanted) {
            continue;
        }
        const auto value = line.find_first_not_of(' ', colon + 1);
        return value == std::string::npos ? std::string() : line.substr(value);
    }
    return std::nullopt;
}

std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    // The search resumes one character after each hit, so "aa" is found twice in "aaa". An empty
    // needle would match at every position and is counted as 0.
    for (auto at = text.find(needle); !needle.empty() && at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// Only the password is escaped; name and more go in as they are, so more can hold whole elements.
std::string mountXml(const std::string& name, const std::string& more, const std::string& password) {
    return "<mount type=\"normal\"><mount-name>" + name + "</mount-name><username>source</username><password>" +
           xmlEscape(password) + "</password>" + more + "</mount>";
}

RunningServer& ServerFixture::startServer(const std::string& xml, const ServerOptions& options) {
    return startServerWithText(ConfigBuilder(tree).listenSocket(port).extra(xml).text(), options);
}

RunningServer& ServerFixture::startServerWithText(const std::string& configText, const ServerOptions& options) {
    const auto config = tree.conf() / "tavlocast.xml";
    writeFile(config, configText);
    // The constructor returns once the server accepts connections and throws otherwise, so the
    // caller can send requests at once.
    server = std::make_unique<RunningServer>(tree, config, port, options);
    return *server;
}

std::string ServerFixture::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

std::string ServerFixture::get(const std::string& path, const std::string& headers,
                               std::chrono::milliseconds timeout) const {
    // The final CRLF is the blank line that ends the head, so each extra header must bring its own
    // CRLF.
    return rawExchange(port, "GET " + path + " HTTP/1.0\r\n" + headers + "\r\n", timeout);
}

ChildProcess& ServerFixture::spawn(const std::string& name, const std::string& program,
                                   const std::vector<std::string>& args, const SpawnOptions& options) {
    // The pointers keep each ChildProcess in place when the vector grows, so references returned
    // earlier stay valid. The name also picks the output files in the tree's root, where "server"
    // is already taken by the server itself.
    peers.push_back(std::make_unique<ChildProcess>(tree.root(), name, program, args, options));
    return *peers.back();
}

bool ServerFixture::waitForLog(const std::string& text, std::chrono::milliseconds timeout, std::size_t count) const {
    // The whole output is counted on each round, so text written before this call counts too.
    return waitUntil([&] { return server && countOf(server->output(), text) >= count; }, timeout);
}

} // namespace tavl::test

// ---- For the test files of live mounts.

namespace tavl::test {

std::vector<std::string> toneEncoderArgs(int port, const std::string& mount, int seconds,
                                         const std::string& credentials, int frequency, const std::string& bitrate,
                                         int channels) {
    return {"-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-f", "lavfi", "-i",
            "sine=frequency=" + std::to_string(frequency) + ":sample_rate=44100", "-t", std::to_string(seconds),
            "-ac", std::to_string(channels), "-c:a", "libmp3lame", "-b:a", bitrate, "-content_type", "audio/mpeg", "-f", "mp3",
            "icecast://" + credentials + "@127.0.0.1:" + std::to_string(port) + mount};
}

bool waitForSource(int port, const std::string& mount, std::chrono::milliseconds timeout) {
    return waitUntil(
        [&] {
            // rfind from position 0 tests for a prefix. A failed connection throws out of the wait
            // instead of counting as "not yet".
            return rawExchange(port, "GET " + mount + "/metadata-history HTTP/1.0\r\n\r\n", 2s).rfind("HTTP/1.1 200", 0) == 0;
        },
        timeout, 200ms);
}

} // namespace tavl::test
