#pragma once
// A real session controller on a fake desktop for the panel, tray and command-menu suites, with
// recording fakes on the output side and a manual main queue (virtual time). Widgets are made on
// the one QApplication of the test program.
//
// The desktop: display 1 "Left" (1920 x 1080) and display 2 "Right" (1280 x 1024); the editor
// (pid 42) with window 7 "notes" and the browser (pid 43) with window 9 "page". The pointer
// starts over display 1.

#include <gtest/gtest.h>

#include <QApplication>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

#include "fakes/FakeCaptureService.h"
#include "fakes/FakeOutput.h"
#include "fakes/FakeRenderer.h"
#include "fakes/FakeWindowServer.h"
#include "fakes/FakeWorkspace.h"
#include "model/AppSettings.h"
#include "model/DefaultsStore.h"
#include "session/AppController.h"
#include "support/Log.h"
#include "support/ManualMainQueue.h"
#include "ui/MenuBarView.h"

namespace panecast::testing {

// The test program's one application (on the X display named by $DISPLAY, else offscreen).
QApplication& menuBarTestApplication();

class MenuBarFixture : public ::testing::Test {
protected:
    MenuBarFixture();
    ~MenuBarFixture() override;

    // ---- before the controller is made ----
    std::shared_ptr<InMemoryDefaultsStore> defaults = std::make_shared<InMemoryDefaultsStore>();
    ScreenRecordingPermission permission = ScreenRecordingPermission::granted;
    // Whether the permission access can open a settings page (a Wayland portal has none).
    bool hasPreferencesPage = true;

    // Builds the controller (and the settings over `defaults`) once.
    AppController& controller();
    AppSettings& settings();

    // ---- the desktop ----
    // Adds windows 1000, 1001, ... owned by the editor, each titled "window N".
    void addWindows(int count);

    // ---- sessions ----
    void settle() { queue.runUntilIdle(); }
    void startAndSettle();
    // Published values take effect in the panel one main-queue turn later.
    void set(const std::function<void(AppSettings&)>& change) {
        change(settings());
        settle();
    }

    // ---- the panel ----
    std::unique_ptr<MenuBarView> makeView();
    MenuBarView::Actions actions();
    int settingsOpened = 0;
    int quitRequests = 0;
    std::vector<QUrl> openedURLs;
    bool browserOpens = true;  // what the openURL action answers

    ManualMainQueue queue;
    std::shared_ptr<CapturingLogSink> logs = std::make_shared<CapturingLogSink>();
    std::shared_ptr<FakeWindowServer> windowServer = std::make_shared<FakeWindowServer>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>(windowServer);
    std::shared_ptr<FakeCaptureService> captureService = std::make_shared<FakeCaptureService>();
    std::shared_ptr<FakeRenderer> renderer = std::make_shared<FakeRenderer>();
    std::shared_ptr<FakeOutputWindow> outputWindow;
    std::vector<ScreenRecordingPermission> alertsShown;
    int preferencesOpened = 0;
    int pickerShows = 0;
    std::shared_ptr<AppSettings> settings_;
    std::shared_ptr<AppController> controller_;
};

// ---- looking at widgets ----

// The object names of the panel's own items, top to bottom ("title", "statusLine", "startButton",
// "divider", ...), looking through the sections it groups them in.
QStringList panelOutline(const MenuBarView& view);
// A descendant by object name; null when the panel does not show it.
template <class W = QWidget>
W* part(const MenuBarView& view, const char* name) {
    return view.findChild<W*>(QLatin1String(name));
}
QString buttonText(const MenuBarView& view, const char* name);
// Clicks with the mouse, as the user would.
void click(QWidget* widget);

}  // namespace panecast::testing
