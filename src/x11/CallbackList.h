#pragma once
// A list of callbacks with subscription tokens. Callbacks may add or cancel callbacks while the
// list is being called; a token may outlive the list.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "support/Subscription.h"

namespace panecast {

template <class... Args>
class CallbackList {
public:
    CallbackList() : entries_(std::make_shared<std::vector<std::shared_ptr<Entry>>>()) {}

    [[nodiscard]] Subscription add(std::function<void(Args...)> fn) {
        auto e = std::make_shared<Entry>(Entry{std::move(fn), true});
        entries_->push_back(e);
        std::weak_ptr<std::vector<std::shared_ptr<Entry>>> weakList = entries_;
        std::weak_ptr<Entry> weakEntry = e;
        return Subscription([weakList, weakEntry] {
            auto entry = weakEntry.lock();
            if (!entry) return;
            entry->active = false;
            if (auto list = weakList.lock()) std::erase(*list, entry);
        });
    }

    void operator()(Args... args) const {
        auto snapshot = *entries_;
        for (auto& e : snapshot)
            if (e->active) e->fn(args...);
    }

    bool empty() const { return entries_->empty(); }
    std::size_t size() const { return entries_->size(); }

private:
    struct Entry {
        std::function<void(Args...)> fn;
        bool active = true;
    };
    std::shared_ptr<std::vector<std::shared_ptr<Entry>>> entries_;
};

}  // namespace panecast
