// What a call's audience sees: Chromium shares the output window through getDisplayMedia, as a
// browser-based call client does, and its page reports the frames it receives. One share is
// started and never restarted while the application switches monitors, parks the window in hidden
// mode and stops; on each window manager of the test desktop.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ManagerTest.h"
#include "desktop/DisplayRequirement.h"
#include "support/Audience.h"

namespace panecast::e2e {
namespace {

class AudienceTest : public ManagerTest {
protected:
    void SetUp() override {
        if (::access("/usr/bin/chromium", X_OK) != 0) {
            if (::panecast::testing::displayRequired()) FAIL() << "no /usr/bin/chromium (scripts/setup.sh installs it)";
            GTEST_SKIP() << "no /usr/bin/chromium";
        }
        E2eTest::SetUp();
    }

    // Where i3 has Chromium's window (its frame, floating as the testbed's rule has it), from
    // i3's own tree; none while i3 does not manage it or has not floated it.
    std::optional<Rect> floatingAudienceOnI3() {
        auto tree = nlohmann::json::parse(desktop().output("i3-msg -t get_tree"), nullptr, false);
        std::vector<const nlohmann::json*> todo{&tree};
        while (!todo.empty()) {
            const nlohmann::json& n = *todo.back();
            todo.pop_back();
            if (!n.is_object()) continue;
            const auto properties = n.find("window_properties");
            if (properties != n.end() && properties->value("class", "") == "Chromium" &&
                n.value("floating", "").ends_with("_on") && n.contains("rect"))
                return Rect{n["rect"].value("x", 0), n["rect"].value("y", 0), n["rect"].value("width", 0),
                            n["rect"].value("height", 0)};
            for (const char* children : {"nodes", "floating_nodes"})
                if (n.contains(children))
                    for (const auto& c : n[children]) todo.push_back(&c);
        }
        return std::nullopt;
    }
};

TEST_P(AudienceTest, OneShareFollowsThePointerKeepsReceivingWhileParkedAndShowsThePlaceholderAfterStop) {
    ASSERT_TRUE(scene().paintDesktops());
    // The coloured window fills the middle of LEFT; RIGHT's middle is its bare desktop. Chromium
    // stands in RIGHT's lower corner and the pointer (drawn in the picture) in a lower corner,
    // away from the middle the page samples.
    // i3 would tile the coloured window: it is left unmanaged there.
    const std::vector<std::string> unmanaged =
        GetParam() == "i3" ? std::vector<std::string>{"--override-redirect"} : std::vector<std::string>{};
    ASSERT_TRUE(scene().openWindow("coloured source", colour::magenta, "1200x800+360+140", unmanaged));
    pointerTo(200, 1000);
    if (GetParam() == "i3") {
        ASSERT_TRUE(focusLeftWorkspaceOnI3());
    }
    App& app = launchIdle();
    ASSERT_TRUE(startSharing(app)) << app.log();
    const auto output = scene().outputWindow(app);
    ASSERT_TRUE(output);

    Audience audience(desktop(), {.window = "3180,620", .size = "640,400"});
    if (GetParam() == "i3") {
        std::optional<Rect> floated;
        ASSERT_TRUE(waitUntil(
            [&] {
                floated = floatingAudienceOnI3();
                return floated && !(floated->x <= 2880 && 2880 < floated->x + floated->width && floated->y <= 540 &&
                                    540 < floated->y + floated->height);
            },
            30))
            << "i3 did not float Chromium's window clear of RIGHT's middle: "
            << (floated ? std::to_string(floated->x) + "," + std::to_string(floated->y) : std::string("not floating"));
    }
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

INSTANTIATE_TEST_SUITE_P(Managers, AudienceTest,
                         ::testing::Values("openbox", "openbox+picom", "xfwm4", "kwin_x11", "i3", "fluxbox"), managerTestName);

}  // namespace
}  // namespace panecast::e2e
