// The open sessions' access records: the line each would write at its close, written for all of them at a
// stop signal.

#include "http/OpenSessionRecords.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <boost/asio/post.hpp>

#include "http/HTTPSession.h"
#include "logger.h"

namespace {

// Never destroyed: a worker may still end a session while the process ends.
std::mutex& recordsMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::unordered_set<HTTPSession*>& records() {
    static auto* listed = new std::unordered_set<HTTPSession*>();
    return *listed;
}

// On the session's strand: its line as if it closed now, unless its close has written it already.
void writeLineAtStop(HTTPSession& session) {
    if (session.closed || !OpenSessionRecords::leave(session)) {
        return;
    }
    const auto age =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - session.startTime);
    writeAccessLog(session.remoteAddress, session.request.requestLine, session.request.statusCode,
                   static_cast<int64_t>(session.bytesSent), headerOrDash(session.request, "referer"),
                   headerOrDash(session.request, "user-agent"), static_cast<float>(age.count()));
}

} // namespace

void OpenSessionRecords::enter(HTTPSession& session) {
    std::lock_guard<std::mutex> lock(recordsMutex());
    records().insert(&session);
}

bool OpenSessionRecords::leave(HTTPSession& session) {
    std::lock_guard<std::mutex> lock(recordsMutex());
    return records().erase(&session) != 0;
}

void OpenSessionRecords::writeLinesOfOpenSessions(std::chrono::milliseconds timeout) {
    std::vector<std::shared_ptr<HTTPSession>> open;
    {
        std::lock_guard<std::mutex> lock(recordsMutex());
        open.reserve(records().size());
        for (HTTPSession* session : records()) {
            // A session under construction or already being destroyed has no owner to lock; the first
            // writes nothing yet, the second leaves the list in its destructor.
            if (auto owner = session->weak_from_this().lock()) {
                open.push_back(std::move(owner));
            }
        }
    }
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t left = 0;
    };
    auto pending = std::make_shared<Pending>();
    pending->left = open.size();
    // The fields of a line belong to the session's strand: each session writes its own there.
    for (auto& session : open) {
        boost::asio::post(*session->strand, [session, pending] {
            writeLineAtStop(*session);
            std::lock_guard<std::mutex> lock(pending->mutex);
            if (--pending->left == 0) {
                pending->done.notify_all();
            }
        });
    }
    open.clear();
    std::unique_lock<std::mutex> lock(pending->mutex);
    pending->done.wait_for(lock, timeout, [&pending] { return pending->left == 0; });
}
