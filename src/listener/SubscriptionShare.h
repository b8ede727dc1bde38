#pragma once

// A client address's share of metadata subscriptions: one is taken before a subscription takes its
// connection over, and given back when the holder is destroyed (the subscriber closing). The counts are
// process-wide, under their own lock.

#include <cstddef>
#include <memory>
#include <string>

class SubscriptionShare {
  public:
    // The most subscriptions one client address holds at a time.
    static constexpr std::size_t maxPerAddress = 64;

    // A share of address; null when the address already holds maxPerAddress.
    static std::unique_ptr<SubscriptionShare> take(const std::string& address);
    // The shares address holds now.
    static std::size_t heldBy(const std::string& address);

    ~SubscriptionShare();
    SubscriptionShare(const SubscriptionShare&) = delete;
    SubscriptionShare& operator=(const SubscriptionShare&) = delete;

  private:
    explicit SubscriptionShare(std::string address);

    const std::string address;
};
