// Password checks off the event loop: hashes derived on background threads, recent verdicts
// remembered, the answer posted back to the strand.

#include "routing/PasswordCheck.h"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <openssl/evp.h>

#include "hashing.h"

namespace {

// Answers plain comparisons and remembered pairs at once, and queues other hash checks for a pool
// of two threads. verifyPasswordOnStrand passes a Derivation to enqueueDerivation, which files it
// under its client and posts one runNextDerivation; that run takes the next client's oldest check,
// verifies it and posts the verdict to the strand. One mutex guards the remembered digests,
// another the queue and its counts, and the two are not held together.
constexpr std::size_t rememberedLimit = 4096;

std::mutex rememberedMutex;
std::unordered_set<std::string>& remembered() {
    static std::unordered_set<std::string> pairs;
    return pairs;
}

// SHA-256 of the pair: the sent password itself is never kept.
std::string pairDigest(const std::string& password, const std::string& stored) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    EVP_DigestUpdate(context, stored.data(), stored.size());
    // The zero byte separates the two texts: without it "ab" with "c" and "a" with "bc" would give
    // the same digest.
    EVP_DigestUpdate(context, "\0", 1);
    EVP_DigestUpdate(context, password.data(), password.size());
    EVP_DigestFinal_ex(context, digest.data(), &length);
    EVP_MD_CTX_free(context);
    return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

bool isRemembered(const std::string& key) {
    std::lock_guard lock(rememberedMutex);
    return remembered().count(key) != 0;
}

void remember(const std::string& key) {
    std::lock_guard lock(rememberedMutex);
    if (remembered().size() >= rememberedLimit) {
        // Emptying the whole set costs only a new derivation at each pair's next login.
        remembered().clear();
    }
    remembered().insert(key);
}

boost::asio::thread_pool& derivationPool() {
    static boost::asio::thread_pool pool(2);
    return pool;
}

// The derivation queue: each client's waiting checks in arrival order, and the clients taking turns, so
// that a host flooding logins waits behind its own checks while another host's check is next.
struct Derivation {
    std::string password;
    std::string stored;
    std::string key;
    std::string clientKey;
    // Not owned: the strand has to outlive the job, which posts its verdict through it.
    boost::asio::io_context::strand* strand;
    std::function<void(PasswordVerdict)> done;
};

std::mutex queueMutex;
std::condition_variable heldChanged;
bool derivationsHeld = false;
// Counts checks that wait and checks that run, as queuedByClient does for each client.
std::size_t queued = 0;
std::map<std::string, std::deque<Derivation>> waitingByClient;
// Holds a client once while it has waiting checks, so the look-up of a client taken from here
// finds its queue.
std::deque<std::string> turns;
std::unordered_map<std::string, std::size_t> queuedByClient;

void runNextDerivation() {
    Derivation job;
    {
        std::unique_lock lock(queueMutex);
        heldChanged.wait(lock, [] { return !derivationsHeld; });
        if (turns.empty()) {
            return;
        }
        const std::string client = std::move(turns.front());
        turns.pop_front();
        auto it = waitingByClient.find(client);
        job = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) {
            waitingByClient.erase(it);
        } else {
            // Back to the end of the line: checks queued as A, A, B run as A, B, A.
            turns.push_back(client);
        }
    }
    // Runs without the lock, so that logins can be queued during the slow derivation.
    const bool matched = verifyPassword(job.password, job.stored);
    if (matched) {
        remember(job.key);
    }
    {
        std::lock_guard lock(queueMutex);
        // Given back only now, so a running check still fills a place under both limits.
        --queued;
        if (auto it = queuedByClient.find(job.clientKey); it != queuedByClient.end() && --it->second == 0) {
            queuedByClient.erase(it);
        }
    }
    boost::asio::post(*job.strand, [matched, done = std::move(job.done)] {
        done(matched ? PasswordVerdict::Matched : PasswordVerdict::Refused);
    });
}

// False (job untouched) when the queue, or this client's share of it, is full.
bool enqueueDerivation(Derivation& job) {
    {
        std::lock_guard lock(queueMutex);
        std::size_t& mine = queuedByClient[job.clientKey];
        if (queued >= derivationQueueLimit || mine >= derivationClientLimit) {
            // The look-up above created a zero count for a new client; it is removed so that
            // refused clients leave no entries behind.
            if (mine == 0) {
                queuedByClient.erase(job.clientKey);
            }
            return false;
        }
        ++queued;
        ++mine;
        auto& waiting = waitingByClient[job.clientKey];
        // A client with waiting checks already has its turn; a second entry would give it more
        // than its share.
        if (waiting.empty()) {
            turns.push_back(job.clientKey);
        }
        waiting.push_back(std::move(job));
    }
    // One run per queued check; each takes whichever check is next in turn.
    boost::asio::post(derivationPool(), runNextDerivation);
    return true;
}

} // namespace

bool isPasswordHash(const std::string& stored) { return stored.rfind("pbkdf2_sha256$", 0) == 0; }

void holdDerivationsForTest(bool hold) {
    {
        std::lock_guard lock(queueMutex);
        // Changed under the lock, so that a thread between its test and its sleep cannot miss the
        // change.
        derivationsHeld = hold;
    }
    heldChanged.notify_all();
}

std::size_t pendingDerivationsForTest() {
    std::lock_guard lock(queueMutex);
    return queued;
}

// done may run before this call returns (plain text, a remembered pair, or Busy) or later on the
// strand, so a caller must cope with both.
void verifyPasswordOnStrand(boost::asio::io_context::strand& strand, const std::string& password,
                            const std::string& stored, const std::string& clientKey,
                            std::function<void(PasswordVerdict)> done) {
    if (!isPasswordHash(stored)) {
        done(verifyPassword(password, stored) ? PasswordVerdict::Matched : PasswordVerdict::Refused);
        return;
    }
    const std::string key = pairDigest(password, stored);
    if (isRemembered(key)) {
        done(PasswordVerdict::Matched);
        return;
    }
    Derivation job{password, stored, key, clientKey, &strand, std::move(done)};
    if (!enqueueDerivation(job)) {
        // done now lives in the job, which a refused enqueue has not moved from.
        job.done(PasswordVerdict::Busy);
    }
}
