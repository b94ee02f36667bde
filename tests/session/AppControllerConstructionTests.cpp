// What the controller does when it is made, the settings it follows while the program runs,
// and the global shortcut handlers.

#include <gtest/gtest.h>

#include "SessionHarness.h"
#include "fakes/FakeHotKeyRegistrar.h"
#include "sources/ActiveDisplayTracker.h"

using namespace panecast;
using namespace panecast::testing;

namespace {

using S = CaptureSessionState;
using P = ScreenRecordingPermission;

// Builds a controller through SessionHarness and checks what it did to the fake engine, output
// window, permission and shortcut registry. Stored defaults, the permission and the adjust hooks
// are set before makeController(), because construction reads them; settings changed afterwards
// arrive through the live `settings` object. Checks placed before settle() show what construction
// does itself, and those after it include the work it queued. press() calls the handler the
// controller registered for an action and then settles, so it needs makeController() first.
class SessionConstruction : public ::testing::Test, public SessionHarness {
protected:
    void press(ShortcutAction action) {
        // A failed ASSERT here returns from press() alone; the calling test goes on and fails at
        // its next expectation.
        ASSERT_TRUE(registeredHandlers.has_value());
        registeredHandlers->at(action)();
        settle();
    }
};

}  // namespace

TEST_F(SessionConstruction, StoredSettingsReachTheEngineAndTheWindowAtOnce) {
    defaults->setInteger(SettingsKey::targetFPS, 120);
    defaults->setBoolean(SettingsKey::alwaysOnTop, true);
    defaults->setBoolean(SettingsKey::hideOutputWindow, true);
    makeController();
    // The stored 120 comes out as 60, the highest rate the engine is given. No settle() has run
    // yet, so this and the window checks below prove that construction applies the settings
    // itself.
    EXPECT_EQ(engine().frameRate(), 60);
    EXPECT_EQ(outputWindow->fakeWindow()->levels, (std::vector<WindowLevel>{WindowLevel::floating}));
    EXPECT_EQ(outputWindow->hiddenCalls, (std::vector<bool>{true}));
    EXPECT_EQ(c().displayTracker().mode(), FollowMode::mouse);
    EXPECT_EQ(c().displayTracker().debounceInterval(), 0.15);
    EXPECT_EQ(state(), S::stopped());
    settle();
    EXPECT_EQ(state(), S::stopped()) << "the launch check finds the permission granted";
    EXPECT_EQ(c().permissionStatus().value(), P::granted);
}

TEST_F(SessionConstruction, LaterSettingChangesAreAppliedOnceEach) {
    makeController();
    // The rate is limited at both ends on later changes too: 0 becomes 1, and 120 becomes 60.
    settings->setTargetFPS(0);
    EXPECT_EQ(engine().frameRate(), 1);
    settings->setTargetFPS(120);
    EXPECT_EQ(engine().frameRate(), 60);

    // The repeated true must not reach the window. Construction records normal, the first true
    // floating and the false normal: three levels from one construction and three setter calls.
    settings->setAlwaysOnTop(true);
    settings->setAlwaysOnTop(true);
    settings->setAlwaysOnTop(false);
    EXPECT_EQ(outputWindow->fakeWindow()->levels,
              (std::vector<WindowLevel>{WindowLevel::normal, WindowLevel::floating, WindowLevel::normal}));

    // The leading false in the expected calls comes from construction, which passes on the setting
    // even when it is off.
    settings->setHideOutputWindow(true);
    EXPECT_EQ(outputWindow->hiddenCalls, (std::vector<bool>{false, true}));
}

TEST_F(SessionConstruction, TheLaunchCheckShowsAMissingPermissionBeforeAnyStart) {
    permission = P::notDetermined;
    makeController();
    EXPECT_EQ(state(), S::stopped()) << "checked one main-queue turn after construction";
    settle();
    EXPECT_EQ(state(), S::permissionRequired(P::notDetermined));
    EXPECT_EQ(c().permissionStatus().value(), P::notDetermined);
}

TEST_F(SessionConstruction, TheStartStopShortcutStartsWhenIdleAndStopsWhenBusy) {
    makeController();
    settle();
    press(ShortcutAction::startStop);
    EXPECT_EQ(state(), S::running());
    press(ShortcutAction::startStop);
    EXPECT_EQ(state(), S::stopped());

    // From a recovery state it is a retry.
    windowServer->clearScreens();
    // With no screen left the start finds nothing to capture and ends in recoveryRequired. That
    // state has to count as idle, or the next press would stop instead of retrying.
    press(ShortcutAction::startStop);
    EXPECT_EQ(state(), S::recoveryRequired(CaptureRecoveryReason::sourceUnavailable));
    windowServer->addScreen({.displayNumber = 1, .frame = Rect(0, 0, 1920, 1080), .name = "Left"});
    press(ShortcutAction::startStop);
    EXPECT_EQ(state(), S::running());
}

TEST_F(SessionConstruction, TheWindowShortcutsLeaveTheHiddenModeAndShowTheWindow) {
    makeController();
    settings->setHideOutputWindow(true);
    press(ShortcutAction::showWindow);
    EXPECT_FALSE(settings->hideOutputWindow().value());
    EXPECT_EQ(outputWindow->hiddenCalls.back(), false);
    EXPECT_EQ(outputWindow->showCount, 1);

    // The toggle works on the setting itself: the first press turns it on and leaves showCount at
    // 1, the second turns it off and shows the window again, giving 2.
    press(ShortcutAction::hideToggle);
    EXPECT_TRUE(settings->hideOutputWindow().value());
    EXPECT_EQ(outputWindow->showCount, 1) << "hiding does not show";
    press(ShortcutAction::hideToggle);
    EXPECT_FALSE(settings->hideOutputWindow().value());
    EXPECT_EQ(outputWindow->showCount, 2);
}

TEST_F(SessionConstruction, ThePickerIsMadeOnceAndShownOnEachRequest) {
    makeController();
    press(ShortcutAction::showPicker);
    press(ShortcutAction::showPicker);
    EXPECT_EQ(pickersMade, 1);
    EXPECT_EQ(pickerShows, 2);
}

TEST_F(SessionConstruction, HandlersOfAControllerThatIsGoneDoNothing) {
    makeController();
    // Copied so that the handlers can still be called once the controller is destroyed, as a press
    // already on its way would do.
    auto handlers = *registeredHandlers;
    // Construction has already recorded a call, so the test compares with this count and not with
    // zero.
    auto hiddenCalls = outputWindow->hiddenCalls.size();
    controller.reset();
    for (auto& [action, handler] : handlers) handler();
    settle();
    EXPECT_EQ(outputWindow->showCount, 0);
    EXPECT_EQ(outputWindow->hiddenCalls.size(), hiddenCalls);
    EXPECT_EQ(pickersMade, 0);
}

TEST_F(SessionConstruction, AGivenRendererIsUsedOnlyWithAGivenEngineFactory) {
    auto given = std::make_shared<FakeRenderer>();
    {
        SessionHarness h;
        h.adjustDependencies = [&](ControllerDependencies& deps) { deps.renderer = given; };
        h.makeController();
        EXPECT_EQ(&h.c().renderer(), h.renderer.get()) << "a renderer without a factory is not used";
    }
    SessionHarness h;
    std::shared_ptr<FrameRendering> handed;
    h.adjustDependencies = [&](ControllerDependencies& deps) {
        deps.renderer = given;
        // Keeps the renderer the factory receives, to show that the controller and its engine
        // share one object; with two, frames would go to a renderer the controller does not hold.
        deps.captureEngineFactory = [&](std::shared_ptr<FrameRendering> r) {
            handed = r;
            return CaptureEngine::create(r, h.captureService, h.windowServer);
        };
    };
    h.makeController();
    EXPECT_EQ(&h.c().renderer(), given.get());
    EXPECT_EQ(handed, given);
}

TEST_F(SessionConstruction, TheRegistryHandedInGetsTheShortcutsAndTheirPresses) {
    auto registrar = std::make_shared<FakeHotKeyRegistrar>();
    adjustServices = [&](SessionServices& services) {
        // Without the coordinator factory the controller has to use the registry given below. The
        // press then travels from the fake registrar through GlobalShortcuts to the controller,
        // bypassing registeredHandlers.
        services.makeShortcutSettingsCoordinator = {};
        services.globalShortcuts = GlobalShortcuts::create(registrar);
    };
    makeController();
    settle();
    EXPECT_EQ(registrar->live.size(), allShortcutActions.size());
    registrar->press(GlobalShortcuts::defaultBindings().at(ShortcutAction::startStop).registrationKey());
    settle();
    EXPECT_EQ(state(), S::running());
}

TEST_F(SessionConstruction, AControllerWithoutPermissionAccessOrShortcutRegistryIsRefused) {
    struct Case {
        const char* name;
        std::function<void(SessionHarness&)> omit;
    };
    const Case cases[] = {
        {"no permission access", [](SessionHarness& h) { h.permissionAccess = ScreenRecordingPermissionAccess{}; }},
        {"no registry and no coordinator factory",
         [](SessionHarness& h) {
             h.adjustServices = [](SessionServices& services) { services.makeShortcutSettingsCoordinator = {}; };
         }},
    };
    // Each case gets its own harness, so just one thing is missing at a time and the exception can
    // be put down to it. The loop's `c` hides the fixture's c() here.
    for (const auto& c : cases) {
        SessionHarness h;
        c.omit(h);
        EXPECT_THROW(h.makeController(), std::invalid_argument) << c.name;
    }
}
