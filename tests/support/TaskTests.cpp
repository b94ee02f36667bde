#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/ManualMainQueue.h"
#include "support/Task.h"

using namespace panecast;

namespace {

Task<int> leaf(Future<int> f) { co_return co_await f; }

Task<int> twice(Future<int> f) {
    int v = co_await leaf(std::move(f));
    co_return v * 2;
}

Task<void> record(std::vector<int>* out, Future<int> f) { out->push_back(co_await twice(std::move(f))); }

struct Owner {
    int touched = 0;
};

Task<void> ownedTask(std::weak_ptr<Owner> weak, Future<int> f, bool* reachedEnd) {
    alive(weak)->touched++;
    co_await f;
    alive(weak)->touched++;
    *reachedEnd = true;
}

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
    EXPECT_EQ(out, (std::vector<int>{4, 2}));
}

TEST(Task, AwaitingAFinishedTaskNeedsNoHop) {
    ManualMainQueue q;
    int v = 0;
    awaitsImmediate(&v).detach();
    EXPECT_EQ(v, 7);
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
    owner.reset();
    p.resolve(1);
    q.runUntilIdle();
    EXPECT_FALSE(reachedEnd);
}

TEST(Task, AnAbandonedWaitTearsTheTaskDown) {
    ManualMainQueue q;
    bool destroyed = false;
    {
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
    Promise<int> p;
    {
        ManualMainQueue q;
        spawn(holdsCanary(&destroyed, p.future()));
        q.runUntilIdle();
        p.resolve(3);  // the resumption is queued, never run
    }
    EXPECT_TRUE(destroyed);
}
