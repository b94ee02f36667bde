/*
 * Runs a hand-driven queue and checks callback order through captured locals; time moves only when
 * a test calls advance.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ManualMainQueue.h"

using namespace panecast;

TEST(ManualMainQueue, AdvanceRunsTimersInDueOrderWithWorkTheyPost) {
    ManualMainQueue q;
    std::vector<std::string> log;
    q.postAfter(0.3, [&] { log.push_back("c@" + std::to_string(q.now())); });
    q.postAfter(0.1, [&] {
        log.push_back("a");
        q.post([&] { log.push_back("a-posted"); });
        q.postAfter(0.1, [&] { log.push_back("b"); });
    });
    // The timer nested in the 0.1 callback cannot fall due before 0.2, so it stays pending here,
    // while the posted work already runs.
    q.advance(0.15);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "a-posted"}));
    // The clock reaches 0.35, so both remaining timers run, b first although c was made earlier.
    q.advance(0.2);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[2], "b");
    EXPECT_EQ(log[3].substr(0, 2), "c@");
}

TEST(ManualMainQueue, ACancelledTimerNeverRuns) {
    ManualMainQueue q;
    bool ran = false;
    auto work = q.postAfter(1, [&] { ran = true; });
    work.cancel();
    q.advance(5);
    EXPECT_FALSE(ran);
    EXPECT_EQ(q.pendingTimers(), 0u);
}

TEST(ManualMainQueue, TimersOfTheSameInstantRunInTheOrderMade) {
    ManualMainQueue q;
    std::string order;
    q.postAfter(1, [&] { order += "1"; });
    q.postAfter(1, [&] { order += "2"; });
    q.advance(1);
    EXPECT_EQ(order, "12");
}
