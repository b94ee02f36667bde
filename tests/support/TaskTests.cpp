/*
 * Exercises coroutine tasks that wait on futures and are resumed by a ManualMainQueue. The tests
 * settle a promise, drain the queue, and then look at flags, results or captured log records. They
 * cover normal completion, exceptions, cancellation through a dead owner, and abandoned waits.
 * Much depends on who owns a coroutine's frame: spawned tasks run on their own, while held tasks
 * belong to the local variable that keeps them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Log.h"
#include "support/ManualMainQueue.h"
#include "support/Task.h"

using namespace panecast;

namespace {

Task<int> leaf(Future<int> f) { co_return co_await f; }

// With record and leaf this makes a chain three tasks deep, so one resolved value has to climb
// through every level: 2 comes out of leaf and reaches record as 4.
Task<int> twice(Future<int> f) {
    int v = co_await leaf(std::move(f));
    co_return v * 2;
}

Task<void> record(std::vector<int>* out, Future<int> f) { out->push_back(co_await twice(std::move(f))); }

struct Owner {
    int touched = 0;
};

// Holds its owner only weakly, so waiting does not prolong the owner's life. The check has to be
// repeated after the wait because the owner may have died meanwhile; in that case the task ends
// there and the flag stays false.
Task<void> ownedTask(std::weak_ptr<Owner> weak, Future<int> f, bool* reachedEnd) {
    alive(weak)->touched++;
    co_await f;
    alive(weak)->touched++;
    *reachedEnd = true;
}

// Lives as a local inside a coroutine frame, so its destructor reveals when the frame's locals are
// destroyed, whether the coroutine finished or was torn down while suspended.
struct Canary {
    bool* destroyed;
    ~Canary() { *destroyed = true; }
};

Task<void> holdsCanary(bool* destroyed, Future<int> f) {
    Canary c{destroyed};
    co_await f;
}

Task<int> immediate() { co_return 7; }
Task<void> awaitsImmediate(int* out) { *out = co_await immediate(); }

}  // namespace

TEST(Task, ResumesThroughTheMainQueueInOrder) {
    ManualMainQueue q;
    std::vector<int> out;
    Promise<int> a, b;
    spawn(record(&out, a.future()));
    spawn(record(&out, b.future()));
    q.runUntilIdle();
    EXPECT_TRUE(out.empty());
    b.resolve(2);
    a.resolve(1);
    EXPECT_TRUE(out.empty()) << "fulfilling a promise never resumes inline";
    q.runUntilIdle();
    // Order follows the resolutions, not the spawns: b settled first with 2, giving 4, then a with
    // 1, giving 2.
    EXPECT_EQ(out, (std::vector<int>{4, 2}));
}

TEST(Task, AwaitingAFinishedTaskNeedsNoHop) {
    ManualMainQueue q;
    int v = 0;
    awaitsImmediate(&v).detach();
    EXPECT_EQ(v, 7);
    // No queue run was needed to get the 7, and nothing was left behind on the queue.
    EXPECT_EQ(q.pendingPosts(), 0u);
}

TEST(Task, ResumedAfterItsOwnerDiedDoesNothing) {
    ManualMainQueue q;
    auto owner = std::make_shared<Owner>();
    Promise<int> p;
    bool reachedEnd = false;
    spawn(ownedTask(owner, p.future(), &reachedEnd));
    q.runUntilIdle();
    EXPECT_EQ(owner->touched, 1);
    // Drops the only strong reference while the task is suspended, so the check after the wait
    // finds no owner.
    owner.reset();
    p.resolve(1);
    q.runUntilIdle();
    EXPECT_FALSE(reachedEnd);
}

TEST(Task, AnAbandonedWaitTearsTheTaskDown) {
    ManualMainQueue q;
    bool destroyed = false;
    {
        // Leaves scope without being resolved, which is what abandons the wait.
        Promise<int> p;
        spawn(holdsCanary(&destroyed, p.future()));
        q.runUntilIdle();
        EXPECT_FALSE(destroyed);
    }
    q.runUntilIdle();
    EXPECT_TRUE(destroyed);
}

TEST(Task, AQueueGoingAwayTearsPendingResumptionsDown) {
    bool destroyed = false;
    // Outlives the queue on purpose, so the teardown can only come from the queue's destruction
    // and not from the promise's.
    Promise<int> p;
    {
        ManualMainQueue q;
        spawn(holdsCanary(&destroyed, p.future()));
        q.runUntilIdle();
        p.resolve(3);  // the resumption is queued, never run
    }
    EXPECT_TRUE(destroyed);
}

namespace {

struct Boom : std::runtime_error {
    Boom() : std::runtime_error("boom") {}
};

Task<int> throwsAfterAWait(Future<int> f) {
    co_await f;
    throw Boom{};
}

// The addition is skipped when the awaited task throws; the exception leaves through this frame to
// whoever awaits it.
Task<int> passesThrough(Future<int> f) { co_return co_await throwsAfterAWait(std::move(f)) + 1; }

Task<void> catches(Future<int> f, std::string* caught, bool* passedTheThrow) {
    try {
        co_await passesThrough(std::move(f));
        *passedTheThrow = true;
    } catch (const Boom& e) {
        *caught = e.what();
    }
}

Task<void> throwsUncaught(Future<int> f) {
    co_await passesThrough(std::move(f));
}

Task<void> throwsNonStandard() {
    throw 42;
    // Never reached, but its presence makes the function a coroutine, so the throw happens inside
    // a task body.
    co_return;
}

// Looks at the owner only after the wait, so an owner that dies in between cancels this inner task
// while its parent is suspended on it.
Task<int> ownedLeaf(std::weak_ptr<Owner> weak, Future<int> f) {
    co_await f;
    co_return alive(weak)->touched;
}

Task<void> parentOf(std::weak_ptr<Owner> weak, Future<int> f, bool* parentContinued) {
    try {
        co_await ownedLeaf(std::move(weak), std::move(f));
    } catch (const std::exception&) {
    }
    *parentContinued = true;
}

// Installs a capturing sink for its lifetime and resets the global one on destruction. Declared
// before the queue in the tests, it is destroyed after it and still catches records logged during
// the queue's teardown.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<CapturingLogSink>()) { setLogSink(sink_); }
    ~LogCapture() { setLogSink(nullptr); }
    std::vector<LogRecord> records() const { return sink_->records(); }

private:
    std::shared_ptr<CapturingLogSink> sink_;
};

}  // namespace

TEST(Task, AnExceptionTravelsUpTheAwaitedChainToTheFirstCatch) {
    ManualMainQueue q;
    std::string caught;
    bool passedTheThrow = false;
    Promise<int> p;
    spawn(catches(p.future(), &caught, &passedTheThrow));
    q.runUntilIdle();
    p.resolve(1);
    q.runUntilIdle();
    EXPECT_EQ(caught, "boom");
    EXPECT_FALSE(passedTheThrow);
}

TEST(Task, AHeldTaskKeepsTheExceptionForItsHolder) {
    ManualMainQueue q;
    Promise<int> p;
    auto task = passesThrough(p.future());
    task.startInPlace();
    p.resolve(1);
    q.runUntilIdle();
    ASSERT_TRUE(task.isDone());
    // Nothing is thrown at the point of resolution or while the queue drains; the stored exception
    // surfaces when the holder asks for the result.
    EXPECT_THROW(task.result(), Boom);
}

TEST(Task, ASpawnedTasksUnhandledExceptionIsLoggedOnce) {
    LogCapture log;
    ManualMainQueue q;
    Promise<int> p;
    spawn(throwsUncaught(p.future()));
    spawn(throwsNonStandard());
    q.runUntilIdle();
    p.resolve(1);
    q.runUntilIdle();
    auto records = log.records();
    // Two failing tasks give two records, even though Boom crosses several frames. The thrown 42
    // comes first because that task never waits, and its text carries no detail since an int has
    // no what().
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].category, "task");
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_EQ(records[0].text, "unhandled error in task");
    EXPECT_EQ(records[1].text, "unhandled error in task: boom");
}

TEST(Task, CancellationEndsEveryAwaitingTaskQuietly) {
    LogCapture log;
    ManualMainQueue q;
    auto owner = std::make_shared<Owner>();
    Promise<int> p;
    bool parentContinued = false;
    spawn(parentOf(owner, p.future(), &parentContinued));
    q.runUntilIdle();
    owner.reset();
    p.resolve(1);
    q.runUntilIdle();
    EXPECT_FALSE(parentContinued) << "a catch of std::exception must not swallow the cancellation";
    EXPECT_TRUE(log.records().empty());

    // Second half: the same cancellation with the root held instead of spawned, so its final state
    // can be inspected. The flag can be reused because it is still false.
    Promise<int> held;
    auto gone = std::make_shared<Owner>();
    auto task = parentOf(gone, held.future(), &parentContinued);
    task.startInPlace();
    gone.reset();
    held.resolve(1);
    q.runUntilIdle();
    EXPECT_TRUE(task.isDone());
    EXPECT_TRUE(task.wasCancelled());
    EXPECT_FALSE(parentContinued);
}

TEST(Task, APromiseResolvedFromAnotherThreadResumesOnTheMainQueue) {
    ManualMainQueue q;
    const auto mainThread = std::this_thread::get_id();
    // Each round races the resolution against the task reaching its wait.
    for (int round = 0; round < 200; ++round) {
        std::vector<int> out;
        Promise<int> p;
        spawn(record(&out, p.future()));
        std::thread producer([promise = std::move(p), round]() mutable { promise.resolve(round); });
        q.runUntilIdle();
        producer.join();
        // The first drain may have run before the producer resolved. After the join the resolution
        // has certainly happened, so this drain must deliver it; round 3, for example, yields 6.
        q.runUntilIdle();
        ASSERT_EQ(out, (std::vector<int>{round * 2}));
        EXPECT_EQ(std::this_thread::get_id(), mainThread);
    }
}

TEST(Task, AnAbandonedWaitUnderAHeldRootLeavesTheFrameToItsHolder) {
    ManualMainQueue q;
    bool destroyed = false;
    // Kept behind a pointer so the test can destroy the promise unresolved while the task is still
    // held.
    auto p = std::make_unique<Promise<int>>();
    auto task = holdsCanary(&destroyed, p->future());
    task.startInPlace();
    p.reset();
    q.runUntilIdle();
    EXPECT_FALSE(destroyed) << "only the holder may free a frame it holds";
    EXPECT_FALSE(task.isDone());
    // Assigning an empty task releases the held frame, and the canary goes with it.
    task = {};
    EXPECT_TRUE(destroyed);
}

TEST(Task, AHeldTaskDroppedWhileWaitingIsNeverResumed) {
    ManualMainQueue q;
    bool destroyed = false;
    // Whether the promise is settled before or after the holder lets go, and how.
    for (bool settleFirst : {false, true}) {
        for (bool abandon : {false, true}) {
            destroyed = false;
            auto p = std::make_unique<Promise<int>>();
            auto settle = [&] {
                if (abandon)
                    p.reset();
                else
                    p->resolve(1);
            };
            {
                auto task = holdsCanary(&destroyed, p->future());
                task.startInPlace();
                // The queue is not drained here, so the holder lets go before any resumption could
                // run.
                if (settleFirst) settle();
            }
            // Holds in all four combinations, since releasing the holder alone destroys the frame.
            EXPECT_TRUE(destroyed);
            if (!settleFirst) settle();
            q.runUntilIdle();  // must not touch the freed frame
        }
    }
}
