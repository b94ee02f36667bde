/*
 * Posts immediate and delayed work to a Qt-backed main queue, from the main thread and from
 * others, and turns the Qt event loop by hand to see what runs, where and in which order. The
 * fixture supplies the application object that the event loop needs. Nothing posted runs until a
 * test turns the loop, so a test can queue everything first and look at the outcome afterwards.
 */
#include "app/QtMainQueue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace panecast {
namespace {

class QtMainQueueTest : public testing::Test {
protected:
    void SetUp() override {
        if (!QCoreApplication::instance()) {
            // QCoreApplication keeps referring to argc and argv for as long as it lives, so they
            // are static rather than locals of SetUp().
            static int argc = 1;
            static char name[] = "tests_app";
            static char* argv[] = {name, nullptr};
            app_ = std::make_unique<QCoreApplication>(argc, argv);
        }
    }
    // Does nothing when SetUp() found an application already there: app_ is then empty and the
    // existing one is left alone.
    void TearDown() override { app_.reset(); }

    // Runs the event loop until `done` holds or five seconds pass.
    static bool runUntil(const std::function<bool()>& done) {
        QDeadlineTimer deadline(5000);
        while (!done()) {
            if (deadline.hasExpired()) return false;
            // Each pass is limited to 10 ms so that done() and the deadline are looked at again
            // between passes.
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
        }
        return true;
    }
    // Turns the loop for the whole time whatever happens, which gives work that must not run the
    // chance to show up.
    static void runFor(int ms) {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }

    std::unique_ptr<QCoreApplication> app_;
};

TEST_F(QtMainQueueTest, postedWorkRunsInOrderOnTheEventLoopAndPostsMadeWhileRunningComeAfter) {
    MainQueue* before = MainQueue::hasCurrent() ? &MainQueue::current() : nullptr;
    std::vector<int> order;
    {
        QtMainQueue queue;
        EXPECT_EQ(&MainQueue::current(), &queue);
        queue.post([&] {
            order.push_back(1);
            // Posted while 1 is running, when 2 and 3 are already queued, so it has to come out
            // last.
            postToMain([&] { order.push_back(4); });
        });
        queue.post([&] { order.push_back(2); });
        queue.post([&] { order.push_back(3); });
        EXPECT_TRUE(order.empty());  // nothing runs inside post()
        ASSERT_TRUE(runUntil([&] { return order.size() == 4; }));
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    }
    // The queue made itself current when built; destroying it must put back whatever was current
    // before, or none.
    EXPECT_EQ(MainQueue::hasCurrent() ? &MainQueue::current() : nullptr, before);
}

TEST_F(QtMainQueueTest, postsFromManyThreadsRunOnTheMainThreadInEachThreadsOrder) {
    QtMainQueue queue;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> offMain{0};
    // A plain int is enough, as is `seen`: the closures touch them on the main thread alone if the
    // queue works. offMain counts the opposite case and so is atomic.
    int total = 0;
    QThread* mainThread = QThread::currentThread();

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                queue.post([&, t, i] {
                    if (QThread::currentThread() != mainThread) ++offMain;
                    seen[t].push_back(i);
                    ++total;
                });
            }
        });
    }
    // The main thread is blocked here, so all 8000 closures are queued before the first one runs.
    for (auto& th : threads) th.join();
    ASSERT_TRUE(runUntil([&] { return total == kThreads * kPerThread; }));
    EXPECT_EQ(offMain.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST_F(QtMainQueueTest, delayedWorkRunsInDueOrderNoEarlierThanAskedAndCancelledWorkNever) {
    QtMainQueue queue;
    std::vector<char> order;
    // Read before anything is posted, so the span measured below can only come out longer than the
    // real delay, not shorter.
    const double start = queue.now();
    double lateRanAt = 0;
    queue.postAfter(0.06, [&] {
        order.push_back('a');
        lateRanAt = queue.now();
    });
    queue.postAfter(0.01, [&] { order.push_back('b'); });
    DelayedWork cancelled = queue.postAfter(0.02, [&] { order.push_back('c'); });
    // Asked for last but due first. The due times 0.06, 0.01 and 0 give z, b, a, and c is
    // cancelled before the loop turns.
    queue.postAfter(0, [&] { order.push_back('z'); });
    cancelled.cancel();

    ASSERT_TRUE(runUntil([&] { return lateRanAt > 0; }));
    runFor(50);
    EXPECT_EQ(order, (std::vector<char>{'z', 'b', 'a'}));
    EXPECT_GE(lateRanAt - start, 0.06);
    EXPECT_TRUE(cancelled.isCancelled());
}

TEST_F(QtMainQueueTest, delayedWorkAskedForFromAnotherThreadRunsOnTheMainThread) {
    QtMainQueue queue;
    QThread* mainThread = QThread::currentThread();
    std::atomic<int> ran{0};
    bool onMain = false;
    DelayedWork cancelledFromThread;
    std::thread([&] {
        queue.postAfter(0.01, [&] {
            // Set before ran is raised, so it is final once the wait below sees ran above 0.
            onMain = QThread::currentThread() == mainThread;
            ++ran;
        });
        // Adds 100 so that a cancelled run would show as a wrong total instead of passing for the
        // expected one.
        cancelledFromThread = queue.postAfter(0.01, [&] { ran += 100; });
        cancelledFromThread.cancel();
    }).join();
    ASSERT_TRUE(runUntil([&] { return ran.load() > 0; }));
    runFor(40);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(onMain);
}

TEST_F(QtMainQueueTest, aNestedEventLoopKeepsRunningQueuedWorkInOrder) {
    QtMainQueue queue;
    std::vector<std::string> order;
    queue.post([&] {
        order.push_back("A begins");
        queue.post([&] { order.push_back("C"); });
        // What a modal dialog does: run the event loop until it is done.
        QEventLoop nested;
        // The deadline ends the nested loop if C does not come; the comparison at the end then
        // fails instead of the test hanging.
        QDeadlineTimer deadline(5000);
        while (order.back() != "C" && !deadline.hasExpired()) nested.processEvents(QEventLoop::AllEvents, 10);
        order.push_back("A ends");
    });
    queue.post([&] { order.push_back("B"); });
    ASSERT_TRUE(runUntil([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<std::string>{"A begins", "B", "C", "A ends"}));
}

TEST_F(QtMainQueueTest, workStillPendingWhenTheQueueGoesAwayNeverRuns) {
    // Lives outside the block, so the closures could still set it after the queue is gone.
    bool ran = false;
    {
        QtMainQueue queue;
        queue.post([&] { ran = true; });
        queue.postAfter(0, [&] { ran = true; });
    }
    runFor(30);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace panecast
