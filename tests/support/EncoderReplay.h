#pragma once

// A recorded encoder stream sent again as a source: the bytes of a recording (tests/fixtures/encoders/)
// at the times they first arrived, divided by a speed-up, as the body of a PUT on its own thread.

#include "support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavl::test {

// A recording: its bytes and, for each piece, when it arrived (seconds since the body began) and where
// it starts.
struct EncoderRecording {
    std::string bytes;
    std::vector<std::pair<double, std::size_t>> pieces;

    // Reads NAME.bin and NAME.times from the project's recordings; throws when they are missing.
    static EncoderRecording load(const std::string& name) {
        const std::filesystem::path dir =
            std::filesystem::path(TAVL_SOURCE_DIR) / "tests" / "fixtures" / "encoders";
        EncoderRecording recording;
        recording.bytes = readFile(dir / (name + ".bin"));
        std::istringstream times(readFile(dir / (name + ".times")));
        double at = 0;
        std::size_t offset = 0;
        while (times >> at >> offset) {
            if (offset < recording.bytes.size()) {
                recording.pieces.emplace_back(at, offset);
            }
        }
        return recording;
    }
};

class EncoderReplay {
  public:
    // Sends the recording to the mount with "Content-Type: application/ogg" and the Basic credentials
    // (base64 of "user:password"), speedUp times faster than it came.
    EncoderReplay(int port, const std::string& mount, const std::string& credentials,
                  EncoderRecording recordingIn, double speedUp)
        : recording(std::move(recordingIn)) {
        worker = std::thread(
            [this, port, mount, credentials, speedUp] { run(port, mount, credentials, speedUp); });
    }
    ~EncoderReplay() {
        stopping = true;
        worker.join();
        if (fd >= 0) {
            ::close(fd);
        }
    }
    EncoderReplay(const EncoderReplay&) = delete;
    EncoderReplay& operator=(const EncoderReplay&) = delete;

    std::size_t sent() const { return sentBytes.load(); }
    bool finished() const { return done.load(); }
    // The server's answer to the request, as far as it came.
    std::string answer() const {
        std::lock_guard lock(answerMutex);
        return answerText;
    }

  private:
    void run(int port, const std::string& mount, const std::string& credentials, double speedUp) {
        fd = connectLoopback(port);
        if (fd < 0) {
            done = true;
            return;
        }
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        const std::string head = "PUT " + mount + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                                 credentials +
                                 "\r\nContent-Type: application/ogg\r\nIce-Name: Replay\r\n\r\n";
        if (!sendAll(head.data(), head.size())) {
            done = true;
            return;
        }
        char buffer[512];
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        {
            std::lock_guard lock(answerMutex);
            answerText.assign(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
            if (answerText.rfind("HTTP/1.1 200", 0) != 0) {
                done = true;
                return;
            }
        }
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < recording.pieces.size() && !stopping; ++i) {
            const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(recording.pieces[i].first / speedUp));
            while (!stopping && std::chrono::steady_clock::now() < due) {
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    due - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
            }
            const std::size_t from = recording.pieces[i].second;
            const std::size_t to =
                i + 1 < recording.pieces.size() ? recording.pieces[i + 1].second : recording.bytes.size();
            if (to > from && !sendAll(recording.bytes.data() + from, to - from)) {
                break;
            }
            sentBytes = to;
        }
        done = true;
    }

    bool sendAll(const char* data, std::size_t length) {
        std::size_t at = 0;
        while (at < length) {
            const ssize_t n = ::send(fd, data + at, length - at, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            at += static_cast<std::size_t>(n);
        }
        return true;
    }

    EncoderRecording recording;
    int fd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<bool> done{false};
    std::atomic<std::size_t> sentBytes{0};
    mutable std::mutex answerMutex;
    std::string answerText;
    std::thread worker;
};

} // namespace tavl::test
