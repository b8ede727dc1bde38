// A listener's start-up steps after the head: the roll's source, the pre-roll hold-off, and the advert
// fetch that races its arrival limit.

#include "listener/ListenerStartup.h"

#include "ads/AdManager.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace {

bool isAdvertUrl(const std::string& value) {
    return (value.size() >= 7 && value.compare(0, 7, "http://") == 0) ||
           (value.size() >= 8 && value.compare(0, 8, "https://") == 0);
}

// A signed 64-bit decimal with an optional sign; 0 for anything else.
int64_t impressionTime(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size() || text.size() - i > 18) {
        return 0;
    }
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return 0;
        }
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

} // namespace

RollSource chooseRoll(const std::string& configured, const std::string* header, bool advertsEnabled) {
    RollSource roll;
    std::string candidate = configured;
    if (header != nullptr) {
        if (!isAdvertUrl(*header)) {
            roll.headerIgnored = true;
            candidate.clear();
        } else {
            candidate = *header;
        }
    }
    if (candidate.empty() || !advertsEnabled) {
        return roll;
    }
    roll.kind = isAdvertUrl(candidate) ? RollSource::Kind::Url : RollSource::Kind::File;
    roll.location = std::move(candidate);
    return roll;
}

bool prerollHeldOff(const std::string* lastImpression, int64_t nowMs, uint32_t holdOffSeconds) {
    const int64_t last = lastImpression != nullptr ? impressionTime(*lastImpression) : 0;
    const auto elapsed = static_cast<uint64_t>(nowMs - last);
    return elapsed > 2000 && elapsed < static_cast<uint32_t>(holdOffSeconds * 1000U);
}

void fetchAdvertWithin(boost::asio::io_context& io, boost::asio::io_context::strand& strand,
                       const std::shared_ptr<boost::asio::ssl::context>& tls, const std::string& url,
                       std::chrono::steady_clock::duration limit, std::function<void(const AdvertArrival&)> done) {
    // Whichever comes first, the advert or the end of the wait, decides; the other finds it settled.
    auto settled = std::make_shared<bool>(false);
    auto outcome = std::make_shared<std::function<void(const AdvertArrival&)>>(std::move(done));
    auto wait = std::make_shared<boost::asio::steady_timer>(io, limit);
    wait->async_wait(boost::asio::bind_executor(strand, [settled, outcome](const boost::system::error_code& error) {
        if (error || *settled) {
            return;
        }
        *settled = true;
        (*outcome)(AdvertArrival{.path = std::string(), .late = true});
    }));
    AdManager::instance().requestAdFile(io, strand, tls, url, [&strand, settled, wait, outcome](const std::string& path) {
        boost::asio::post(strand, [settled, wait, outcome, path] {
            if (*settled) {
                return;
            }
            *settled = true;
            wait->cancel();
            (*outcome)(AdvertArrival{.path = path, .late = false});
        });
    });
}
