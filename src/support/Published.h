#pragma once
// Published<T>: an observable value on the main thread.
//
// A change is announced to the subscribers before the new value is stored, so a subscriber that
// reads value() during the announcement still sees the old one. A subscription's stream starts
// with the current value and continues with each new one; removeDuplicates drops a value equal
// to the one before it in that stream, then dropFirst drops the first value that remains.
// Subscribers may subscribe, cancel themselves or cancel others while being called.

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "support/Subscription.h"

namespace panecast {

struct SubscribeOptions {
    bool removeDuplicates = false;
    bool dropFirst = false;
};

template <class T>
class Published {
public:
    Published() : Published(T{}) {}
    explicit Published(T initial) : value_(std::move(initial)), subs_(std::make_shared<List>()) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& value() const { return value_; }
    const T& operator()() const { return value_; }

    // Announces, then stores.
    void set(T newValue) {
        auto snapshot = subs_->entries;  // delivery is robust against changes of the list
        for (auto& e : snapshot) {
            if (e->active) e->deliver(newValue);
        }
        value_ = std::move(newValue);
    }
    Published& operator=(T newValue) {
        set(std::move(newValue));
        return *this;
    }

    // Subscribing does not change the value, so observers holding a const reference may subscribe.
    [[nodiscard]] Subscription subscribe(std::function<void(const T&)> fn, SubscribeOptions options = {}) const {
        auto e = std::make_shared<Entry>();
        e->fn = std::move(fn);
        e->options = options;
        subs_->entries.push_back(e);
        std::weak_ptr<List> weakList = subs_;
        std::weak_ptr<Entry> weakEntry = e;
        Subscription token([weakList, weakEntry] {
            auto entry = weakEntry.lock();
            if (entry) entry->active = false;
            if (auto list = weakList.lock()) {
                auto& v = list->entries;
                for (auto it = v.begin(); it != v.end(); ++it) {
                    if (*it == entry) {
                        v.erase(it);
                        break;
                    }
                }
            }
        });
        e->deliver(value_);
        return token;
    }

    // Shorthand for the common filter of settings observers.
    [[nodiscard]] Subscription sink(std::function<void(const T&)> fn, bool removeDuplicates, bool dropFirst) const {
        return subscribe(std::move(fn), SubscribeOptions{removeDuplicates, dropFirst});
    }

    std::size_t subscriberCount() const { return subs_->entries.size(); }

private:
    struct Entry {
        std::function<void(const T&)> fn;
        SubscribeOptions options;
        bool active = true;
        bool seenAny = false;
        std::optional<T> last;  // for removeDuplicates
        bool droppedFirst = false;

        void deliver(const T& v) {
            if (options.removeDuplicates) {
                if constexpr (std::equality_comparable<T>) {
                    if (last && *last == v) return;
                    last = v;
                }
            }
            if (options.dropFirst && !droppedFirst) {
                droppedFirst = true;
                return;
            }
            auto keep = fn;  // the subscriber may cancel itself while running
            keep(v);
        }
    };
    struct List {
        std::vector<std::shared_ptr<Entry>> entries;
    };

    T value_;
    std::shared_ptr<List> subs_;
};

}  // namespace panecast
