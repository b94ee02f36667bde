#pragma once
// The main queue on Qt's event loop. post() is safe from any thread; postAfter() and now() are
// for the main thread (the thread that made the queue). Installs itself as the current queue
// while it lives.

#include <deque>
#include <memory>
#include <mutex>

#include "support/MainQueue.h"

class QObject;

namespace panecast {

class QtMainQueue final : public MainQueue {
public:
    QtMainQueue();
    ~QtMainQueue() override;
    QtMainQueue(const QtMainQueue&) = delete;
    QtMainQueue& operator=(const QtMainQueue&) = delete;

    void post(UniqueFunction<void()> fn) override;
    DelayedWork postAfter(double seconds, UniqueFunction<void()> fn) override;
    double now() const override;

private:
    void wakeLocked();
    void drain();
    void startTimer(double seconds, std::shared_ptr<DelayedWork::State> state, UniqueFunction<void()> fn);

    std::unique_ptr<QObject> context_;  // lives in the main thread; queued calls and timers use it
    std::mutex mutex_;
    std::deque<UniqueFunction<void()>> posts_;
    bool wakePending_ = false;
    MainQueue* previous_ = nullptr;
};

}  // namespace panecast
