/*
 * Exercises the permission guard against a scripted service, both directly and through the access
 * functions built over it. The guard combines the platform's yes or no with what it has seen in
 * this run: whether access was granted before and whether it has asked. From these it tells
 * notDetermined, denied and revoked apart, although the platform answers no in all three. The last
 * test uses the live access instead of the script.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "session/PermissionGuard.h"
#include "session/ScreenRecordingPermissionAccess.h"

using namespace panecast;

namespace {

using P = ScreenRecordingPermission;

// A permission service whose answers the test sets.
struct ScriptedService {
    // What the preflight check answers; a test flips it to grant or withdraw access between calls.
    bool allowed = false;
    bool promptGrants = false;
    int prompts = 0;
    // Index into the alert's buttons: 0 opens the settings and 1 puts it off.
    int alertAnswer = 1;
    std::vector<PermissionAlert> alerts;
    int settingsOpened = 0;

    // The functions capture this object by pointer, so the service must outlive the guard. The
    // tests declare it first, which makes it the last to be destroyed.
    std::shared_ptr<PermissionGuard> makeGuard() {
        return std::make_shared<PermissionGuard>(PermissionGuard::Platform{
            .preflight = [this] { return allowed; },
            .request =
                [this] {
                    ++prompts;
                    // A granted prompt also changes the preflight answer, so that later checks
                    // agree with it.
                    if (promptGrants) allowed = true;
                    return promptGrants;
                },
            .runAlert =
                [this](const PermissionAlert& a) {
                    alerts.push_back(a);
                    return alertAnswer;
                },
            .openScreenRecordingSettings = [this] { ++settingsOpened; },
        });
    }
};

}  // namespace

TEST(PermissionGuard, NotDeterminedUntilAskedThenDeniedUntilSeenGranted) {
    ScriptedService service;
    auto access = ScreenRecordingPermissionAccess::over(service.makeGuard());
    EXPECT_EQ(access.current(), P::notDetermined) << "a refusal of an earlier run is not known yet";
    EXPECT_EQ(service.prompts, 0) << "current never prompts";
    // The prompt is refused, and from then on the same negative preflight reads as denied, because
    // the guard has now asked.
    EXPECT_EQ(access.ensure(), P::denied);
    EXPECT_EQ(service.prompts, 1);
    EXPECT_EQ(access.current(), P::denied);
}

TEST(PermissionGuard, RevokedOnceSeenGrantedEarlierInTheRun) {
    ScriptedService service;
    service.allowed = true;
    auto guard = service.makeGuard();
    auto access = ScreenRecordingPermissionAccess::over(guard);
    // This check is what records the grant. Without it, the refusal below would read as
    // notDetermined, since nothing has been asked yet.
    EXPECT_EQ(access.current(), P::granted);
    EXPECT_TRUE(guard->wasGranted());
    EXPECT_FALSE(guard->hasRequestedAccess());

    service.allowed = false;
    EXPECT_EQ(access.current(), P::revoked);
    // Asking does not turn revoked into denied: a grant seen earlier in the run outweighs the
    // refused prompt.
    EXPECT_EQ(access.ensure(), P::revoked) << "the prompt was refused again";
    EXPECT_TRUE(guard->hasRequestedAccess());
}

TEST(PermissionGuard, APromptThatGrantsGivesGranted) {
    ScriptedService service;
    service.promptGrants = true;
    auto guard = service.makeGuard();
    EXPECT_EQ(guard->ensure(), P::granted);
    // A grant obtained through the prompt is remembered like one found by a check, so losing it
    // later would count as revoked.
    EXPECT_TRUE(guard->wasGranted());
    EXPECT_EQ(guard->current(), P::granted);
}

TEST(PermissionGuard, AlertTextsAndButtonsNameThePermissionState) {
    for (auto p : {P::notDetermined, P::denied, P::revoked}) {
        auto alert = PermissionGuard::permissionAlert(p);
        SCOPED_TRACE(rawValue(p));
        // Only the headline depends on the state; the explanation, buttons and style are the same
        // for all three.
        EXPECT_EQ(alert.messageText,
                  p == P::revoked ? "画面収録の許可が取り消されました" : "画面収録の許可が必要です");
        EXPECT_EQ(alert.informativeText,
                  "panecast は画面を取り込んで共有ウィンドウとして表示します。\n"
                  "「システム設定 > プライバシーとセキュリティ > 画面収録」で panecast を有効にしてください。");
        EXPECT_EQ(alert.buttons, (std::vector<std::string>{"設定を開く", "後で"}));
        EXPECT_EQ(alert.style, PermissionAlert::Style::warning);
    }
}

TEST(PermissionGuard, OnlyTheFirstButtonOpensTheSettings) {
    ScriptedService service;
    auto access = ScreenRecordingPermissionAccess::over(service.makeGuard());
    service.alertAnswer = 1;  // "後で"
    access.presentAlert(P::denied);
    EXPECT_EQ(service.alerts.size(), 1u);
    EXPECT_EQ(service.settingsOpened, 0);
    service.alertAnswer = 0;  // "設定を開く"
    access.presentAlert(P::revoked);
    EXPECT_EQ(service.settingsOpened, 1);
    EXPECT_EQ(service.alerts.back().messageText, "画面収録の許可が取り消されました");
}

TEST(PermissionGuard, TheLiveAccessOfThisDesktopAlwaysGrantsAndNeverPrompts) {
    auto access = ScreenRecordingPermissionAccess::live();
    EXPECT_EQ(access.current(), P::granted);
    EXPECT_EQ(access.ensure(), P::granted);
    access.presentAlert(P::denied);  // no dialog installed: nothing to show
    access.openPreferences();        // no settings page on this desktop: nothing happens
}
