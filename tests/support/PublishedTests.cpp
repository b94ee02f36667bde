/*
 * Checks what subscribers of a Published value receive, when they receive it relative to the
 * store, and how a subscription ends. Subscribing delivers the current value at once unless the
 * options drop it, and each set then calls the live subscribers. Callbacks record into captured
 * locals, which the tests compare afterwards.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "support/Published.h"

using namespace panecast;

TEST(Published, AnnouncesBeforeStoring) {
    Published<int> p(1);
    std::vector<std::pair<int, int>> seen;  // (delivered, stored at that moment)
    auto s = p.subscribe([&](const int& v) { seen.push_back({v, p.value()}); });
    p.set(2);
    // The second pair shows the order: the subscriber is handed 2 while value() still returns 1.
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}}));
    EXPECT_EQ(p.value(), 2);
}

TEST(Published, FiltersAsTold) {
    struct Case {
        const char* name;
        SubscribeOptions options;
        std::vector<int> expected;
    };
    // The stream is the initial 5, then 5, 6, 6, 5. Removing duplicates first gives 5, 6, 5 and
    // dropping the first leaves 6, 5; the opposite order would give 5, 6, 5.
    const Case cases[] = {
        {"all values, current first", {false, false}, {5, 5, 6, 6, 5}},
        {"duplicates removed", {true, false}, {5, 6, 5}},
        {"first dropped", {false, true}, {5, 6, 6, 5}},
        {"duplicates removed, then first dropped", {true, true}, {6, 5}},
    };
    for (const auto& c : cases) {
        Published<int> p(5);
        std::vector<int> got;
        auto s = p.subscribe([&](const int& v) { got.push_back(v); }, c.options);
        for (int v : {5, 6, 6, 5}) p.set(v);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(Published, SubscribersMayCancelThemselvesAndOthersWhileCalled) {
    Published<int> p(0);
    std::vector<int> a, b, c;
    // Declared ahead of the callbacks, which capture the tokens by reference to cancel them
    // mid-delivery.
    Subscription sa, sb, sc;
    sa = p.subscribe([&](const int& v) {
        a.push_back(v);
        if (v == 1) sa.cancel();
    }, {false, true});
    sb = p.subscribe([&](const int& v) {
        b.push_back(v);
        if (v == 1) sc.cancel();
    }, {false, true});
    sc = p.subscribe([&](const int& v) { c.push_back(v); }, {false, true});
    p.set(1);
    p.set(2);
    EXPECT_EQ(a, (std::vector<int>{1}));
    EXPECT_EQ(b, (std::vector<int>{1, 2}));
    EXPECT_TRUE(c.empty()) << "cancelled before its turn in the same delivery";
    EXPECT_EQ(p.subscriberCount(), 1u);
}

TEST(Published, ATokenEndsTheSubscriptionWhenDestroyed) {
    Published<std::optional<int>> p;
    int calls = 0;
    {
        auto s = p.subscribe([&](const std::optional<int>&) { ++calls; });
    }
    p.set(3);
    // The single call is the delivery made on subscribing; the set came after the token's scope
    // closed.
    EXPECT_EQ(calls, 1);
}
