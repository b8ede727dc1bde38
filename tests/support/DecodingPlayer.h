#pragma once

// ffmpeg as a player that decodes a stream and stops at the first decoding error (-xerror), and what it
// decoded: its exit status, the media seconds its progress reports reached, and its error lines.

#include "support/TestSupport.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

namespace tavl::test {

struct PlayerDecode {
    int status = -1;
    double seconds = 0;
    std::string log;
};

// Arguments for ffmpeg decoding the URL for the given media seconds, with a 10 s read deadline.
inline std::vector<std::string> decodingPlayerArgs(const std::string& url, double seconds) {
    return {
        "-hide_banner", "-nostdin",    "-nostats", "-loglevel", "error", "-xerror", "-progress",
        "pipe:1",       "-rw_timeout", "10000000", "-i",        url,     "-t",      std::to_string(seconds),
        "-f",           "null",        "-"};
}

// Waits for the player to end (at most the timeout; status -1000 when it did not) and reads its result.
inline PlayerDecode playerDecode(ChildProcess& player, std::chrono::milliseconds timeout) {
    PlayerDecode result;
    result.status = player.waitFor(timeout).value_or(-1000);
    std::istringstream progress(player.stdoutText());
    std::string line;
    while (std::getline(progress, line)) {
        if (line.rfind("out_time_us=", 0) == 0) {
            try {
                result.seconds = std::max(result.seconds, std::stod(line.substr(12)) / 1e6);
            } catch (const std::exception&) {
            }
        }
    }
    // Each logical stream of a chain counts its time from 0 again; the null muxer's note on that is
    // not about decoding.
    std::istringstream lines(player.stderrText());
    while (std::getline(lines, line)) {
        if (line.find("non monotonically increasing dts to muxer") == std::string::npos) {
            result.log += line + "\n";
        }
    }
    return result;
}

} // namespace tavl::test

// ---- For tests that act while a player still runs: how far it has decoded so far.

namespace tavl::test {

// The media seconds an ffmpeg player started with decodingPlayerArgs has reported decoding so far.
inline double progressSeconds(const ChildProcess& player) {
    std::istringstream progress(player.stdoutText());
    std::string line;
    double seconds = 0;
    while (std::getline(progress, line)) {
        if (line.rfind("out_time_us=", 0) == 0) {
            try {
                seconds = std::max(seconds, std::stod(line.substr(12)) / 1e6);
            } catch (const std::exception&) {
            }
        }
    }
    return seconds;
}

} // namespace tavl::test
