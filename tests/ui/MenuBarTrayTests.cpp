// The tray icon and the panel's windows: the icon image, the wait for a tray and the panel window
// where none comes, the popup's place by the icon, and the one automatic start.

#include <gtest/gtest.h>

#include <QAction>
#include <QMenuBar>
#include <QScreen>
#include <QTemporaryDir>

#include "MenuBarFixture.h"
#include "ui/CommandMenu.h"
#include "ui/MenuBarIcon.h"
#include "ui/MenuBarPanel.h"
#include "ui/TrayController.h"

namespace panecast::testing {
namespace {

// Makes trays whose search for a system tray is answered by a flag and timed by the manual queue,
// so waits of several seconds pass at once. makeTray() leaves the tray unstarted; a test calls
// start() once the flag and the settings are as it wants them.
class MenuBarTrayTest : public MenuBarFixture {
protected:
    std::unique_ptr<TrayController> makeTray() {
        controller();
        TrayController::Options options;
        options.openSettings = [this] { ++settingsOpened; };
        options.quit = [this] { ++quitRequests; };
        // Read at each check, so a test can let a tray appear in the middle of the wait.
        options.isTrayAvailable = [this] { return trayAvailable; };
        auto tray = std::make_unique<TrayController>(settings_, controller_, options);
        return tray;
    }

    bool trayAvailable = false;
};

TEST_F(MenuBarTrayTest, TheIconIsOurResourceAt18PointsWithASharpDoubleSize) {
    const auto& image = MenuBarIconLabel::image();
    ASSERT_TRUE(image.has_value()) << "the MenuBarIcon resource is not in the program";
    const auto sizes = image->availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(18, 18)));
    EXPECT_TRUE(sizes.contains(QSize(36, 36)));
    // Loaded once: every caller gets the same image.
    EXPECT_EQ(&MenuBarIconLabel::image(), &image);
    // Equal cache keys mean icon() hands out this very image and not the fallback symbol.
    EXPECT_EQ(MenuBarIconLabel::icon().cacheKey(), image->cacheKey());

    // Monochrome: every pixel that shows is grey (white glyph, dark face).
    QImage pixels = image->pixmap(QSize(36, 36), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
    int shown = 0;
    for (int y = 0; y < pixels.height(); ++y) {
        for (int x = 0; x < pixels.width(); ++x) {
            QColor c = pixels.pixelColor(x, y);
            if (c.alpha() == 0) continue;
            ++shown;
            // The spread between the strongest and weakest channel measures the colour: (200, 201,
            // 199) has 2 and passes, (200, 200, 203) has 3 and fails.
            EXPECT_LE(std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}), 2);
        }
    }
    // An empty picture would pass the loop unseen. 36 * 36 / 5 is 259 in whole numbers, so at
    // least 260 of the 1296 pixels must show.
    EXPECT_GT(shown, 36 * 36 / 5);
}

TEST_F(MenuBarTrayTest, AMissingImageFallsBackToTheSymbol) {
    EXPECT_FALSE(MenuBarIconLabel::loadImage(QStringLiteral(":/NoSuchIcon.png")).has_value());
    QIcon fallback = MenuBarIconLabel::fallbackSymbol();
    EXPECT_FALSE(fallback.isNull());
    QImage drawn = fallback.pixmap(QSize(18, 18)).toImage();
    bool painted = false;
    for (int y = 0; y < drawn.height() && !painted; ++y)
        for (int x = 0; x < drawn.width() && !painted; ++x) painted = qAlpha(drawn.pixel(x, y)) > 0;
    EXPECT_TRUE(painted);

    // A loose file with a 2x version next to it loads both.
    QTemporaryDir dir;
    QImage one(18, 18, QImage::Format_ARGB32), two(36, 36, QImage::Format_ARGB32);
    one.fill(Qt::white);
    two.fill(Qt::white);
    ASSERT_TRUE(one.save(dir.filePath("Icon.png")));
    // Qt's naming for the double-size companion of Icon.png; only the plain name is passed to
    // loadImage().
    ASSERT_TRUE(two.save(dir.filePath("Icon@2x.png")));
    auto loaded = MenuBarIconLabel::loadImage(dir.filePath("Icon.png"));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->availableSizes().size(), 2);
}

TEST_F(MenuBarTrayTest, TheContextMenuIsTheCommandMenu) {
    auto tray = makeTray();
    EXPECT_EQ(tray->trayIcon()->contextMenu(), tray->commandMenu());
    EXPECT_EQ(tray->commandMenu()->title(), "panecast");
    EXPECT_FALSE(tray->trayIcon()->icon().isNull());
    // The tooltip follows the session state although start() is not called on the tray: stopped
    // here, running once the session starts.
    EXPECT_EQ(tray->trayIcon()->toolTip(), QStringLiteral("panecast — 停止中"));
    startAndSettle();
    EXPECT_EQ(tray->trayIcon()->toolTip(), QStringLiteral("panecast — 稼働中"));
}

TEST_F(MenuBarTrayTest, WithoutATrayThePanelOpensAsAWindowOfItsOwnTitleOnceTheWaitIsOver) {
    auto tray = makeTray();
    tray->start();
    // 4.0 seconds is still within the wait and 5.5 in total is past it, so the limit lies between
    // the two.
    queue.advance(4.0);
    EXPECT_EQ(tray->panelWindow(), nullptr) << "a tray may still come";
    queue.advance(1.5);
    MenuBarPanel* window = tray->panelWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->presentation(), MenuBarPanel::Presentation::window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("panecast — コントロール"));
    EXPECT_NE(window->windowTitle(), QStringLiteral("panecast")) << "users pick the output window by that title";
    EXPECT_EQ(window->windowType(), Qt::Window);
    // The command menu is still there, in the window's menu bar.
    ASSERT_NE(window->menuBar(), nullptr);
    ASSERT_EQ(window->menuBar()->actions().size(), 1);
    EXPECT_EQ(window->menuBar()->actions()[0]->menu(), tray->commandMenu());
    EXPECT_EQ(queue.pendingTimers(), 0u) << "it stops looking for a tray";

    // Nothing else would bring it back: closing it only minimizes it.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isMinimized());
    tray->openPanel();
    EXPECT_EQ(tray->panelWindow(), window);
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(window->isVisible());
}

TEST_F(MenuBarTrayTest, ATrayThatComesWithinTheWaitNeedsNoWindow) {
    auto tray = makeTray();
    tray->start();
    queue.advance(2.0);
    trayAvailable = true;
    // Far past the wait, 12 seconds in all. No timer is left either, so finding the tray ends the
    // search just as running out of time does.
    queue.advance(10.0);
    EXPECT_EQ(tray->panelWindow(), nullptr);
    EXPECT_EQ(queue.pendingTimers(), 0u);
}

TEST_F(MenuBarTrayTest, TheAppearActionRunsOnceARunSoAStoppedSessionStaysStopped) {
    settings().setAutoStart(true);
    auto tray = makeTray();
    // Uses up the one automatic start, so opening the popup below must leave the stopped session
    // alone.
    tray->runLaunchAppearAction();
    settle();
    EXPECT_EQ(controller().sessionState().value(), CaptureSessionState::running());

    controller().stop();
    settle();
    trayAvailable = true;
    tray->start();
    tray->togglePopup();
    settle();
    ASSERT_NE(tray->popup(), nullptr);
    EXPECT_EQ(tray->popup()->presentation(), MenuBarPanel::Presentation::popup);
    EXPECT_EQ(tray->popup()->windowType(), Qt::Tool);
    EXPECT_EQ(controller().sessionState().value(), CaptureSessionState::stopped());
    tray->popup()->close();
}

TEST_F(MenuBarTrayTest, WithoutALaunchCheckThePanelsFirstAppearanceStartsAndOnlyThen) {
    settings().setAutoStart(true);
    trayAvailable = true;
    auto tray = makeTray();
    tray->start();
    // No launch action came first here, so the popup's first appearance makes the automatic start.
    tray->togglePopup();
    settle();
    EXPECT_EQ(controller().sessionState().value(), CaptureSessionState::running());
    // With the start already spent this call must change nothing, and the second opening after the
    // stop must not start the session either.
    tray->runLaunchAppearAction();
    controller().stop();
    settle();
    tray->popup()->close();
    // Lets the short time pass in which a toggle after a close is ignored; without it the next
    // toggle might not open anything.
    queue.advance(1.0);
    tray->togglePopup();
    settle();
    EXPECT_EQ(controller().sessionState().value(), CaptureSessionState::stopped());
}

TEST_F(MenuBarTrayTest, AClickOnTheIconTogglesThePopup) {
    trayAvailable = true;
    auto tray = makeTray();
    tray->start();
    tray->togglePopup();
    // Turns null if closing deletes the popup, so the checks below do not touch a dead pointer.
    QPointer<MenuBarPanel> first = tray->popup();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    tray->togglePopup();
    EXPECT_FALSE(first && first->isVisible());
    // The click that closed a popup from outside reaches the icon just after: it does not reopen.
    tray->togglePopup();
    EXPECT_TRUE(tray->popup() == nullptr || !tray->popup()->isVisible());
    queue.advance(1.0);
    tray->togglePopup();
    ASSERT_NE(tray->popup(), nullptr);
    EXPECT_TRUE(tray->popup()->isVisible());
    // Each opening is built afresh.
    EXPECT_NE(tray->popup(), first.data());
    tray->popup()->close();
}

TEST_F(MenuBarTrayTest, ThePopupClosesAfterAnActionThatBringsAnotherWindowForward) {
    trayAvailable = true;
    auto tray = makeTray();
    tray->start();
    tray->togglePopup();
    MenuBarPanel* popup = tray->popup();
    ASSERT_NE(popup, nullptr);
    click(popup->view()->findChild<QWidget*>(QStringLiteral("hideOutputWindowButton")));
    settle();
    EXPECT_TRUE(popup->isVisible()) << "hiding the output window brings nothing forward";
    click(popup->view()->findChild<QWidget*>(QStringLiteral("settingsButton")));
    // Counted by the openSettings option given in makeTray(), not by the fixture's actions().
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_FALSE(popup->isVisible());
}

TEST(MenuBarPopupFrame, SitsByTheIconInsideTheScreen) {
    const QRect screen(0, 0, 1920, 1080);
    const QRect topPanel(0, 28, 1920, 1052);  // free area under a 28-pixel top panel
    const QRect bottomPanel(0, 0, 1920, 1048);
    const QSize size(522, 400);
    struct Case {
        const char* name;
        QRect anchor;
        QRect available;
        QPoint expected;
    };
    // Across, the popup is centred on the icon and then pushed inside: 1000 + 12 - 261 gives 751,
    // while 1890 + 12 - 261 gives 1641, which would end at 2163, so it moves back to 1920 - 522 =
    // 1398. Downwards it keeps a gap of 4: 2 + 24 + 4 is 30, and 300 + 1 + 4 is 305. Over a bottom
    // panel the gap is on the other side: 1052 - 4 is 1048, where the popup ends.
    const Case cases[] = {
        {"below an icon in a top panel", QRect(1000, 2, 24, 24), topPanel, QPoint(1012 - 261, 30)},
        {"kept inside at the right edge", QRect(1890, 2, 24, 24), topPanel, QPoint(1920 - 522, 30)},
        {"above an icon in a bottom panel", QRect(1890, 1052, 24, 24), bottomPanel, QPoint(1920 - 522, 1048 - 400)},
        {"kept inside at the left edge", QRect(4, 1052, 24, 24), bottomPanel, QPoint(0, 1048 - 400)},
        {"at the pointer mid-screen", QRect(960, 300, 1, 1), screen, QPoint(960 - 261, 305)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QRect frame = MenuBarPanel::popupFrame(c.anchor, size, c.available);
        EXPECT_EQ(frame.topLeft(), c.expected);
        EXPECT_EQ(frame.size(), size);
        EXPECT_TRUE(c.available.contains(frame));
    }
    // Taller than the free area: it starts at the top and the panel scrolls inside.
    QRect tall = MenuBarPanel::popupFrame(QRect(1000, 2, 24, 24), QSize(522, 2000), topPanel);
    // Not 30, as below the icon: 2000 high against 1052 free fits nowhere, so it goes to the top
    // of the free area.
    EXPECT_EQ(tall.top(), 28);
}

TEST_F(MenuBarTrayTest, APanelTallerThanTheScreenScrollsInsideIt) {
    addWindows(40);
    // Drops Left and Right, so the eight displays below are the only ones, side by side from x = 0
    // to 15360.
    windowServer->setScreens({});
    for (std::uint32_t d = 1; d <= 8; ++d)
        windowServer->addScreen({.displayNumber = d, .frame = Rect(1920.0 * (d - 1), 0, 1920, 1080), .name = "Screen"});
    startAndSettle();
    MenuBarPanel panel(MenuBarPanel::Presentation::popup, settings_, controller_, actions());
    panel.popUp(QRect(100, 2, 24, 24));
    const QRect available = panel.screen()->availableGeometry();
    // Depends on the real screen of the test run: where the whole panel fits there is nothing to
    // scroll, and so nothing to check.
    if (panel.view()->sizeHint().height() <= available.height()) GTEST_SKIP() << "the screen is tall enough";
    EXPECT_LE(panel.height(), available.height());
    EXPECT_TRUE(available.contains(panel.geometry()));
    panel.close();
}

// An icon of a StatusNotifierItem tray says nothing of its place: the popup opens by the pointer,
// and a top bar that only its strut reveals keeps it out.
TEST_F(MenuBarTrayTest, ThePopupStaysInsideTheWorkAreaTheStrutsLeave) {
    startAndSettle();
    MenuBarPanel panel(MenuBarPanel::Presentation::popup, settings_, controller_, actions());
    std::optional<QRect> reserved;
    // Keeps the area it answers, so the test can compare against it and the ASSERT below can tell
    // that popUp() asked at all. The 60 comes off the top edge only: an area from 0 to 1080
    // becomes 60 to 1080.
    panel.setWorkArea([&](const QScreen* screen) -> std::optional<QRect> {
        reserved = screen->availableGeometry().adjusted(0, 60, 0, 0);
        return reserved;
    });
    // A one-pixel anchor at y = 10 plays the pointer. The usual gap of 4 would put the popup at
    // 15, inside a strip that starts at 0.
    panel.popUp(QRect(300, 10, 1, 1));
    ASSERT_TRUE(reserved);
    EXPECT_GE(panel.geometry().top(), reserved->top());
    // A panel taller than the area cannot lie inside it; then only its top edge is held to.
    EXPECT_TRUE(reserved->contains(panel.geometry()) || panel.height() > reserved->height());

    // A work area that misses the screen is not believed.
    panel.setWorkArea([](const QScreen*) { return std::optional<QRect>(QRect(-5000, -5000, 10, 10)); });
    panel.popUp(QRect(300, 10, 1, 1));
    EXPECT_TRUE(panel.screen()->availableGeometry().intersects(panel.geometry()));
    panel.close();
}

}  // namespace
}  // namespace panecast::testing
