// The tray icon on a real X desktop with a tray (the test bed's trayer): the icon docks, a left
// click opens the panel as a popup by the icon, a click elsewhere closes it, and a right click
// opens the command menu.

#include <gtest/gtest.h>

#include <QScreen>
#include <QTest>
#include <cstdlib>
#include <string>

#include "MenuBarFixture.h"
#include "QtTestApplication.h"
#include "desktop/PrivateDesktopSuites.h"
#include "desktop/XProbe.h"
#include "ui/CommandMenu.h"
#include "ui/MenuBarPanel.h"
#include "ui/TrayController.h"

namespace panecast::testing {
namespace {

bool xdotool(const std::string& arguments) { return std::system(("xdotool " + arguments + " >/dev/null 2>&1").c_str()) == 0; }

// It clicks: no other test may click or open popups on its desktop meanwhile.
[[maybe_unused]] const bool ownDesktop = runOnPrivateDesktop("MenuBarTrayDesktopTest");

class MenuBarTrayDesktopTest : public MenuBarFixture {
protected:
    // Runs the Qt events and the session's queue until `done` holds.
    bool waitFor(const std::function<bool()>& done, int timeoutMs = 30000) {
        return test::waitUntil(
            [&] {
                queue.runUntilIdle();
                return done();
            },
            timeoutMs);
    }
};

TEST_F(MenuBarTrayDesktopTest, TheIconDocksAndOpensThePanelByItselfAndTheCommandMenu) {
    PANECAST_REQUIRE_DESKTOP();
    if (!waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) {
        if (::panecast::testing::displayRequired()) FAIL() << "the desktop has no tray";
        GTEST_SKIP() << "the desktop has no tray";
    }
    controller();
    TrayController::Options options;
    options.openSettings = [this] { ++settingsOpened; };
    TrayController tray(settings_, controller_, options);
    tray.start();
    // Until the tray embeds it, the icon's window sits at the origin.
    ASSERT_TRUE(waitFor([&] {
        QRect g = tray.trayIcon()->geometry();
        return !g.isEmpty() && g.topLeft() != QPoint(0, 0);
    })) << "the icon did not dock";
    const QRect icon = tray.trayIcon()->geometry();
    EXPECT_EQ(tray.panelWindow(), nullptr);

    // Left click: the popup opens by the icon, inside the screen.
    const QPoint centre = icon.center();
    ASSERT_TRUE(xdotool("mousemove " + std::to_string(centre.x()) + " " + std::to_string(centre.y()) + " click 1"));
    ASSERT_TRUE(waitFor([&] { return tray.popup() && tray.popup()->isVisible(); })) << "no popup";
    MenuBarPanel* popup = tray.popup();
    ASSERT_TRUE(waitFor([&] { return popup->geometry().top() > 0; }));
    const QRect frame = popup->frameGeometry();
    const QRect available = QGuiApplication::screenAt(centre)->availableGeometry();
    EXPECT_TRUE(available.contains(frame)) << "popup outside the free area";
    EXPECT_LE(std::abs(frame.top() - (icon.bottom() + 1 + MenuBarPanel::anchorGap)), 30) << "not under the icon";
    EXPECT_LE(frame.left(), icon.right());
    EXPECT_GE(frame.right(), icon.left() - 1);
    EXPECT_EQ(popup->windowType(), Qt::Tool) << "a popup would grab the keyboard";
    if (const QByteArray dir = qgetenv("PANECAST_SCREENSHOT_DIR"); !dir.isEmpty()) {
        QTest::qWait(300);
        const QRect shot = frame.united(icon).adjusted(-12, 0, 12, 12).intersected(QRect(0, 0, 3840, 1080));
        std::system(("/usr/bin/import -window root -crop " + std::to_string(shot.width()) + "x" +
                     std::to_string(shot.height()) + "+" + std::to_string(shot.x()) + "+" + std::to_string(shot.y()) +
                     " +repage " + dir.toStdString() + "/panel-tray.png")
                        .c_str());
    }

    // It takes the focus without grabbing the keyboard. Once it is up, a click elsewhere closes
    // it, as a menu closes.
    ASSERT_TRUE(waitFor([&] { return popup->isActiveWindow(); })) << "the popup did not take the focus";
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    ASSERT_TRUE(xdotool("mousemove 400 700 click 1"));
    ASSERT_TRUE(waitFor([&] { return !tray.popup() || !tray.popup()->isVisible(); })) << "the popup stayed open";

    // Right click: the command menu, once the closed popup has let go of the pointer (until then
    // the click would go to it).
    testing::XProbe probe;
    ASSERT_TRUE(waitFor([&] { return probe.pointerIsFree(); })) << "the closed popup still holds the pointer";
    ASSERT_TRUE(xdotool("mousemove " + std::to_string(centre.x()) + " " + std::to_string(centre.y()) + " click 3"));
    ASSERT_TRUE(waitFor([&] { return tray.commandMenu()->isVisible(); })) << "no command menu";
    tray.commandMenu()->close();
}

}  // namespace
}  // namespace panecast::testing
