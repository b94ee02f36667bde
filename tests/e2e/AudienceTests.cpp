// What a call's audience sees: Chromium shares the output window through getDisplayMedia, as a
// browser-based call client does, and its page reports the frames it receives. One share is
// started and never restarted while the application switches monitors, parks the window in hidden
// mode and stops; on each window manager of the test desktop but i3.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ManagerTest.h"
#include "support/Audience.h"

namespace panecast::e2e {
namespace {

class AudienceTest : public ManagerTest {
protected:
    void SetUp() override {
        if (::access("/usr/bin/chromium", X_OK) != 0) {
            const char* required = std::getenv("PANECAST_REQUIRE_DISPLAY");
            if (required && std::string(required) == "1") FAIL() << "no /usr/bin/chromium (scripts/setup.sh installs it)";
            GTEST_SKIP() << "no /usr/bin/chromium";
        }
        E2eTest::SetUp();
    }
};

TEST_P(AudienceTest, OneShareFollowsThePointerKeepsReceivingWhileParkedAndShowsThePlaceholderAfterStop) {
    ASSERT_TRUE(scene().paintDesktops());
    // The coloured window fills the middle of LEFT; RIGHT's middle is its bare desktop. Chromium
    // stands in RIGHT's lower corner and the pointer (drawn in the picture) in a lower corner,
    // away from the middle the page samples.
    ASSERT_TRUE(scene().openWindow("coloured source", colour::magenta, "1200x800+360+140"));
    pointerTo(200, 1000);
    App& app = launchIdle();
    ASSERT_TRUE(startSharing(app)) << app.log();
    const auto output = scene().outputWindow(app);
    ASSERT_TRUE(output);

    Audience audience(desktop(), {.window = "3180,620", .size = "640,400"});
    AudienceView seen;
    auto failure = [&](const char* what) {
        return std::string(what) + ": " + describe(seen) + "\n" + audience.errors() + "---- chromium\n" + audience.tail();
    };
    ASSERT_TRUE(audience.waitFor([](const AudienceView& v) { return v.live && sameColour(v.centre, colour::magenta); }, 60,
                                 &seen))
        << failure("the audience never saw the coloured window's monitor");

    pointerTo(2100, 1000);
    if (GetParam() == "xfwm4") {
        // xfwm4 composites nothing of RIGHT on this desktop (black for every reader): the switch
        // shows in what the application shares, and the audience keeps receiving.
        const auto displays = scene().displayIDs();
        ASSERT_TRUE(displays.count("RIGHT"));
        Trace t;
        EXPECT_TRUE(app.waitForTrace([&](const Trace& t) { return t.activeIs("display", displays.at("RIGHT")); }, 30, &t))
            << describe(t);
        const std::uint64_t framesOnLeft = audience.last() ? audience.last()->frames : 0;
        EXPECT_TRUE(audience.waitFor([&](const AudienceView& v) { return v.live && v.frames > framesOnLeft + 10; }, 30,
                                     &seen))
            << failure("the audience received nothing after the switch to RIGHT");
    } else {
        EXPECT_TRUE(audience.waitFor(
            [](const AudienceView& v) { return v.live && sameColour(v.centre, colour::rightDesktop); }, 30, &seen))
            << failure("the audience did not follow the pointer to RIGHT");
    }

    // Hidden mode parks the window off every monitor; the audience still gets live frames of it.
    ASSERT_TRUE(scene().key("ctrl+super+h"));
    ASSERT_TRUE(waitUntil(
        [&] {
            auto g = scene().screen().geometry(*output);
            return g && !onAnyMonitor(*g);
        },
        20))
        << "the output window was not parked";
    const std::uint64_t framesWhenParked = audience.last() ? audience.last()->frames : 0;
    pointerTo(200, 1000);
    EXPECT_TRUE(audience.waitFor(
        [&](const AudienceView& v) {
            return v.live && v.frames > framesWhenParked + 10 && sameColour(v.centre, colour::magenta);
        },
        30, &seen))
        << failure("the audience saw no live picture while the window was parked");
    auto parked = scene().screen().geometry(*output);
    EXPECT_TRUE(parked && !onAnyMonitor(*parked)) << "the window came back on screen by itself";

    ASSERT_TRUE(scene().key("ctrl+super+h"));
    ASSERT_TRUE(waitUntil(
        [&] {
            auto g = scene().screen().geometry(*output);
            return g && onAnyMonitor(*g);
        },
        20))
        << "the output window did not come back";

    // After a stop the audience sees the placeholder, not the last frame, on the same share.
    ASSERT_TRUE(scene().key("ctrl+super+s"));
    ASSERT_TRUE(app.waitForState(state::stopped, 20)) << app.log();
    EXPECT_TRUE(audience.waitFor([](const AudienceView& v) { return v.live && v.black > 0.85 && v.grey > 0; }, 30, &seen))
        << failure("the audience did not see the placeholder after the stop");

    EXPECT_EQ(audience.shares(), 1u) << failure("the share was restarted");
    EXPECT_EQ(audience.errors(), "");
}

// Not on i3: it tiles Chromium's window and the coloured source over the monitors, and floating
// them into place with i3-msg held in one run of three when three ran side by side.
INSTANTIATE_TEST_SUITE_P(Managers, AudienceTest,
                         ::testing::Values("openbox", "openbox+picom", "xfwm4", "kwin_x11", "fluxbox"), managerTestName);

}  // namespace
}  // namespace panecast::e2e
