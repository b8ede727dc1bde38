#include "routing/PasswordCheck.h"

#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <openssl/evp.h>

#include "hashing.h"

namespace {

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
        remembered().clear();
    }
    remembered().insert(key);
}

boost::asio::thread_pool& derivationPool() {
    static boost::asio::thread_pool pool(2);
    return pool;
}

// Admission to the derivation queue, in all and per client.
std::mutex queueMutex;
std::size_t queued = 0;
std::unordered_map<std::string, std::size_t>& queuedByClient() {
    static std::unordered_map<std::string, std::size_t> counts;
    return counts;
}

bool enterQueue(const std::string& clientKey) {
    std::lock_guard lock(queueMutex);
    auto& counts = queuedByClient();
    auto it = counts.find(clientKey);
    const std::size_t mine = it == counts.end() ? 0 : it->second;
    if (queued >= derivationQueueLimit || mine >= derivationClientLimit) {
        return false;
    }
    ++queued;
    ++counts[clientKey];
    return true;
}

void leaveQueue(const std::string& clientKey) {
    std::lock_guard lock(queueMutex);
    --queued;
    auto& counts = queuedByClient();
    auto it = counts.find(clientKey);
    if (it != counts.end() && --it->second == 0) {
        counts.erase(it);
    }
}

} // namespace

bool isPasswordHash(const std::string& stored) { return stored.rfind("pbkdf2_sha256$", 0) == 0; }

bool verifyPasswordCached(const std::string& password, const std::string& stored) {
    if (!isPasswordHash(stored)) {
        return verifyPassword(password, stored);
    }
    const std::string key = pairDigest(password, stored);
    if (isRemembered(key)) {
        return true;
    }
    const bool matched = verifyPassword(password, stored);
    if (matched) {
        remember(key);
    }
    return matched;
}

std::size_t pendingDerivationsForTest() {
    std::lock_guard lock(queueMutex);
    return queued;
}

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
    if (!enterQueue(clientKey)) {
        done(PasswordVerdict::Busy);
        return;
    }
    boost::asio::post(derivationPool(), [&strand, password, stored, key, clientKey, done = std::move(done)]() mutable {
        const bool matched = verifyPassword(password, stored);
        if (matched) {
            remember(key);
        }
        leaveQueue(clientKey);
        boost::asio::post(strand, [matched, done = std::move(done)] {
            done(matched ? PasswordVerdict::Matched : PasswordVerdict::Refused);
        });
    });
}
