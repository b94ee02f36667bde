/*
 * Holds a cancel callback in a move-only token, so one owner at a time can end the subscription
 * and the callback runs at most once.
 */
#pragma once
// A subscription token: the subscription ends when the token is destroyed or cancelled.

#include <functional>
#include <utility>
#include <vector>

namespace panecast {

class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    // The source is emptied explicitly, so its destructor does not cancel what has moved here.
    Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& o) noexcept {
        if (this != &o) {
            cancel();
            cancel_ = std::exchange(o.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel() {
        // The member is cleared before the call, so a repeated or re-entrant cancel() finds
        // nothing to run.
        if (auto c = std::exchange(cancel_, nullptr)) c();
    }
    bool isActive() const { return static_cast<bool>(cancel_); }

private:
    std::function<void()> cancel_;
};

using SubscriptionBag = std::vector<Subscription>;

}  // namespace panecast
