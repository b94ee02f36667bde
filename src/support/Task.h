#pragma once
// Task<T>: a main-thread asynchronous task as a C++20 coroutine.
//
// - Lazy: a task runs when it is awaited (then it runs at once, inside the awaiting task, until
//   its first real wait) or when it is spawned. Awaiting a task that finishes without waiting
//   continues without a hop, as calling a function would.
// - Real waits are on Future<T> values that a platform operation fulfils, from any thread. The
//   waiting task always resumes through MainQueue::post, so other main-thread work can run at
//   every such co_await and the task must re-check what it depends on.
// - spawn(task) starts a task later on the main queue and forgets it; the frame frees itself when
//   the task ends. Its owner is never kept alive by it: a task of an object takes a
//   std::weak_ptr and calls alive(weak) after each co_await, which ends the task quietly once the
//   object is gone (and every task awaiting it).
// - A task whose Future is abandoned (its Promise destroyed unfulfilled), or whose resumption is
//   dropped by a queue going away, is torn down from the root of its chain, so nothing leaks.
// - Lambdas that are coroutines must not capture: their captures die at the first suspension.
//   Pass what they need as parameters.

#include <atomic>
#include <cassert>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "support/MainQueue.h"

namespace panecast {

// Thrown by alive() to end a task whose owner is gone; never reaches a caller.
struct TaskCancelled {};

template <class T>
std::shared_ptr<T> alive(const std::weak_ptr<T>& owner) {
    auto strong = owner.lock();
    if (!strong) throw TaskCancelled{};
    return strong;
}

namespace detail {

void reportUnhandledTaskException(std::exception_ptr e) noexcept;

struct PromiseBase {
    std::coroutine_handle<> self;
    std::coroutine_handle<> continuation;
    PromiseBase* parent = nullptr;
    bool detached = false;
    bool cancelled = false;
    bool finished = false;
    std::exception_ptr exception;

    PromiseBase* root() {
        PromiseBase* p = this;
        while (p->parent) p = p->parent;
        return p;
    }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            PromiseBase& p = h.promise();
            p.finished = true;
            if (p.detached) {
                if (p.exception) reportUnhandledTaskException(p.exception);
                h.destroy();
                return std::noop_coroutine();
            }
            if (p.continuation) return p.continuation;
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };

    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept {
        try {
            throw;
        } catch (const TaskCancelled&) {
            cancelled = true;
        } catch (...) {
            exception = std::current_exception();
        }
    }
};

// Tears down the whole chain a suspended frame belongs to. Only a spawned (detached) root can
// be destroyed; a chain rooted in a Task someone still holds is freed by that Task.
void abandonChain(PromiseBase* leaf) noexcept;

template <class P>
void linkParent(PromiseBase& child, std::coroutine_handle<P> caller) {
    if constexpr (std::is_base_of_v<PromiseBase, P>) child.parent = &caller.promise();
}

template <class T>
struct ValueHolder {
    std::optional<T> value;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() { return std::move(*value); }
};
template <>
struct ValueHolder<void> {
    void return_void() {}
    void take() {}
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
public:
    struct promise_type : detail::PromiseBase, detail::ValueHolder<T> {
        Task get_return_object() {
            auto h = std::coroutine_handle<promise_type>::from_promise(*this);
            self = h;
            return Task(h);
        }
    };
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    ~Task() { reset(); }

    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> caller) noexcept {
        auto& p = h_.promise();
        p.continuation = caller;
        detail::linkParent(p, caller);
        return h_;
    }
    T await_resume() {
        auto& p = h_.promise();
        if (p.cancelled) throw TaskCancelled{};
        if (p.exception) std::rethrow_exception(p.exception);
        return p.take();
    }

    // Starts the task now, on this thread, and forgets it. Prefer spawn(), which starts it on
    // the main queue.
    void detach() && {
        Handle h = std::exchange(h_, {});
        h.promise().detached = true;
        h.resume();
    }

    // For tests: start without detaching, then inspect. The Task keeps ownership of the frame.
    void startInPlace() { h_.resume(); }
    bool isDone() const { return h_ && h_.promise().finished; }
    bool wasCancelled() const { return h_ && h_.promise().cancelled; }
    T result() { return await_resume(); }
    explicit operator bool() const { return static_cast<bool>(h_); }

private:
    explicit Task(Handle h) : h_(h) {}
    void reset() {
        if (h_) {
            h_.destroy();
            h_ = {};
        }
    }
    Handle h_;
};

// Starts a task on the main queue and forgets it.
inline void spawn(Task<void> task) {
    struct Starter {
        Task<void> task;
        void operator()() { std::move(task).detach(); }
    };
    MainQueue::current().post(Starter{std::move(task)});
}

// ---- Future / Promise: the leaf waits that platform operations fulfil from any thread ----

namespace detail {

template <class T>
struct SharedState {
    std::mutex mutex;
    std::optional<T> value;
    bool abandoned = false;
    std::coroutine_handle<> waiter;
    PromiseBase* waiterPromise = nullptr;
    std::weak_ptr<void> waiterAlive;
    MainQueue* queue = nullptr;
};

// Resumes a waiting frame when run; tears its chain down if destroyed without running. Does
// neither once the frame is gone: a Task its holder dropped while it waited.
class ResumeGuard {
public:
    ResumeGuard(std::coroutine_handle<> h, PromiseBase* p, bool resume, std::weak_ptr<void> frameAlive)
        : h_(h), p_(p), resume_(resume), frameAlive_(std::move(frameAlive)) {}
    ResumeGuard(ResumeGuard&& o) noexcept
        : h_(std::exchange(o.h_, {})),
          p_(std::exchange(o.p_, nullptr)),
          resume_(o.resume_),
          frameAlive_(std::move(o.frameAlive_)) {}
    ResumeGuard& operator=(ResumeGuard&&) = delete;
    ~ResumeGuard() {
        if (h_ && !frameAlive_.expired()) abandonChain(p_);
    }
    void operator()() {
        auto h = std::exchange(h_, {});
        auto p = std::exchange(p_, nullptr);
        if (!h || frameAlive_.expired()) return;
        if (resume_)
            h.resume();
        else
            abandonChain(p);
    }

private:
    std::coroutine_handle<> h_;
    PromiseBase* p_;
    bool resume_;
    std::weak_ptr<void> frameAlive_;
};

}  // namespace detail

template <class T>
class Future;

// The producing side. Fulfil exactly once, from any thread. Destroying it unfulfilled abandons
// the waiting task.
template <class T>
class Promise {
public:
    Promise() : s_(std::make_shared<detail::SharedState<T>>()) {}
    Promise(Promise&&) noexcept = default;
    Promise& operator=(Promise&& o) noexcept {
        if (this != &o) {
            abandon();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Promise(const Promise&) = delete;
    ~Promise() { abandon(); }

    Future<T> future() const { return Future<T>(s_); }

    void resolve(T value) {
        if (!s_) return;
        auto s = std::move(s_);
        std::unique_lock lock(s->mutex);
        s->value.emplace(std::move(value));
        wakeWaiter(*s, lock, true);
    }
    bool isPending() const { return s_ != nullptr; }

private:
    void abandon() {
        if (!s_) return;
        auto s = std::move(s_);
        std::unique_lock lock(s->mutex);
        s->abandoned = true;
        wakeWaiter(*s, lock, false);
    }
    // Hands a task already waiting to the queue it waits on, posted outside the lock: to be
    // resumed, or torn down when `resume` is false.
    static void wakeWaiter(detail::SharedState<T>& s, std::unique_lock<std::mutex>& lock, bool resume) {
        if (!s.waiter) return;
        auto h = std::exchange(s.waiter, {});
        auto p = s.waiterPromise;
        auto alive = std::move(s.waiterAlive);
        MainQueue* q = s.queue;
        lock.unlock();
        q->post(detail::ResumeGuard(h, p, resume, std::move(alive)));
    }
    std::shared_ptr<detail::SharedState<T>> s_;
};

// The waiting side; co_await it once from a Task on the main thread.
template <class T>
class [[nodiscard]] Future {
public:
    explicit Future(std::shared_ptr<detail::SharedState<T>> s) : s_(std::move(s)) {}

    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) {
        detail::PromiseBase* promise = nullptr;
        if constexpr (std::is_base_of_v<detail::PromiseBase, P>) promise = &h.promise();
        MainQueue* q = &MainQueue::current();
        // Lives in the waiting frame (as this awaiter does), so a resumption knows if the frame is gone.
        frameAlive_ = std::make_shared<char>();
        std::unique_lock lock(s_->mutex);
        if (s_->value || s_->abandoned) {
            bool resume = s_->value.has_value();
            lock.unlock();
            q->post(detail::ResumeGuard(h, promise, resume, frameAlive_));
            return;
        }
        s_->waiter = h;
        s_->waiterPromise = promise;
        s_->waiterAlive = frameAlive_;
        s_->queue = q;
    }
    T await_resume() {
        std::lock_guard lock(s_->mutex);
        return std::move(*s_->value);
    }

private:
    std::shared_ptr<detail::SharedState<T>> s_;
    std::shared_ptr<char> frameAlive_;
};

// A future that is already fulfilled; awaiting it still resumes through the main queue.
template <class T>
Future<T> readyFuture(T value) {
    Promise<T> p;
    auto f = p.future();
    p.resolve(std::move(value));
    return f;
}

// A Task that resolves to `value` after one main-queue hop, as a platform answer would.
template <class T>
Task<T> answerLater(T value) {
    co_return co_await readyFuture<T>(std::move(value));
}

}  // namespace panecast
