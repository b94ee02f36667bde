#include "app/QtMainQueue.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

namespace panecast {

QtMainQueue::QtMainQueue() : context_(std::make_unique<QObject>()) {
    previous_ = MainQueue::hasCurrent() ? &MainQueue::current() : nullptr;
    MainQueue::setCurrent(this);
}

QtMainQueue::~QtMainQueue() {
    MainQueue::setCurrent(previous_);
    context_.reset();  // drops the queued wake-up and every pending timer
}

void QtMainQueue::post(UniqueFunction<void()> fn) {
    std::lock_guard lock(mutex_);
    posts_.push_back(std::move(fn));
    wakeLocked();
}

void QtMainQueue::wakeLocked() {
    // One wake-up stands for everything queued behind it.
    if (wakePending_) return;
    wakePending_ = true;
    QMetaObject::invokeMethod(context_.get(), [this] { drain(); }, Qt::QueuedConnection);
}

void QtMainQueue::drain() {
    std::size_t count;
    {
        std::lock_guard lock(mutex_);
        wakePending_ = false;
        count = posts_.size();
    }
    // Only what was queued when the wake-up came runs now; work posted meanwhile waits for the
    // next turn of the event loop, so input and painting are never starved. Items are taken one
    // at a time so that a nested event loop (a modal dialog) keeps running them in order.
    for (std::size_t i = 0; i < count; ++i) {
        UniqueFunction<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (posts_.empty()) break;
            fn = std::move(posts_.front());
            posts_.pop_front();
        }
        fn();
    }
    std::lock_guard lock(mutex_);
    if (!posts_.empty()) wakeLocked();
}

DelayedWork QtMainQueue::postAfter(double seconds, UniqueFunction<void()> fn) {
    auto state = std::make_shared<DelayedWork::State>();
    if (QThread::currentThread() == context_->thread()) {
        startTimer(seconds, state, std::move(fn));
    } else {
        // Timers belong to the main thread; start this one there.
        struct Start {
            QtMainQueue* queue;
            double seconds;
            std::shared_ptr<DelayedWork::State> state;
            UniqueFunction<void()> fn;
            void operator()() { queue->startTimer(seconds, std::move(state), std::move(fn)); }
        };
        post(Start{this, seconds, state, std::move(fn)});
    }
    return DelayedWork(state);
}

void QtMainQueue::startTimer(double seconds, std::shared_ptr<DelayedWork::State> state, UniqueFunction<void()> fn) {
    if (state->cancelled.load()) return;
    // Rounded up, so work never runs before its time.
    const double ms = std::ceil(std::max(0.0, seconds) * 1000.0);
    const auto delay = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::min(ms, static_cast<double>(std::numeric_limits<int>::max()))));
    // QTimer copies its slot, so the move-only work is held by a shared pointer.
    auto work = std::make_shared<UniqueFunction<void()>>(std::move(fn));
    QTimer::singleShot(delay, Qt::PreciseTimer, context_.get(), [state = std::move(state), work] {
        UniqueFunction<void()> run = std::move(*work);
        if (!state->cancelled.load()) run();
    });
}

double QtMainQueue::now() const {
    using Seconds = std::chrono::duration<double>;
    return std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace panecast
