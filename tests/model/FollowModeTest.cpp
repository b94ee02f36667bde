/*
 * Fixes the order, stored names, display titles and auto-follow flag of the three follow modes,
 * and the way back from a stored name to a mode.
 */
#include "model/FollowMode.h"

#include <gtest/gtest.h>

namespace panecast {
namespace {

TEST(FollowMode, namesTitlesAndAutoFollowInCaseOrder) {
    ASSERT_EQ(allFollowModes.size(), 3u);
    EXPECT_EQ(allFollowModes[0], FollowMode::mouse);
    EXPECT_EQ(allFollowModes[1], FollowMode::focusedApp);
    EXPECT_EQ(allFollowModes[2], FollowMode::manual);
    EXPECT_EQ(rawValue(FollowMode::mouse), "mouse");
    EXPECT_EQ(rawValue(FollowMode::focusedApp), "focusedApp");
    EXPECT_EQ(rawValue(FollowMode::manual), "manual");
    EXPECT_EQ(title(FollowMode::mouse), "マウス位置（自動追従）");
    EXPECT_EQ(title(FollowMode::focusedApp), "フォーカス中のアプリ（自動追従）");
    EXPECT_EQ(title(FollowMode::manual), "手動で選択");
    EXPECT_TRUE(isAutoFollow(FollowMode::mouse));
    EXPECT_TRUE(isAutoFollow(FollowMode::focusedApp));
    EXPECT_FALSE(isAutoFollow(FollowMode::manual));
}

// The lookup neither trims nor ignores case, so " mouse" and "MOUSE" give no mode. It returns an
// empty optional and leaves the choice of a fallback to the caller.
TEST(FollowMode, onlyTheExactStoredNamesGiveAMode) {
    for (FollowMode m : allFollowModes) EXPECT_EQ(followModeFromRawValue(rawValue(m)), m);
    for (const char* other : {"Manual", "MOUSE", "", " mouse", "focusedapp", "manual\n"})
        EXPECT_EQ(followModeFromRawValue(other), std::nullopt) << other;
}

}  // namespace
}  // namespace panecast
