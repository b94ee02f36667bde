// The panel drawn in its main states: every text fits its control, every control fits the panel.
// With PANECAST_SCREENSHOT_DIR set, the drawings are also written there as PNG files
// (panel-stopped.png, ...) for the documentation.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QScrollArea>

#include "MenuBarFixture.h"
#include "ui/MenuBarPanel.h"
#include "ui/MenuBarParts.h"
#include "ui/MenuBarSourceRow.h"

namespace panecast::testing {
namespace {

class MenuBarScreenshotTest : public MenuBarFixture {
protected:
    // Lays the panel out in its popup window, checks nothing is cut off, and saves the picture.
    void render(const char* name) {
        // Needs settings_ and controller_ to exist already, so each test calls controller() or
        // startAndSettle() first.
        MenuBarPanel panel(MenuBarPanel::Presentation::popup, settings_, controller_, actions());
        // Qt then treats the panel as shown and lays it out without putting a window on the
        // display.
        panel.setAttribute(Qt::WA_DontShowOnScreen);
        panel.show();
        settle();
        // The queue delivers the published session values, then the event loop carries out the
        // layout requests they cause; the sizes below are final only after both.
        QCoreApplication::processEvents();
        MenuBarView& view = *panel.view();
        expectNothingClipped(view);
        EXPECT_EQ(view.width(), MenuBarView::panelWidth);
        EXPECT_EQ(panel.size(), view.size() + QSize(2, 2)) << "the panel window does not fit the panel";

        QImage image = panel.grab().toImage();
        // The image is measured in device pixels: at a ratio of 2 a panel 500 wide gives an image
        // 1000 wide.
        EXPECT_EQ(image.width(), panel.width() * image.devicePixelRatio());
        const QByteArray dir = qgetenv("PANECAST_SCREENSHOT_DIR");
        if (!dir.isEmpty()) {
            QDir().mkpath(QString::fromLocal8Bit(dir));
            ASSERT_TRUE(image.save(QString::fromLocal8Bit(dir) + QStringLiteral("/panel-%1.png").arg(name)));
        }
        panel.hide();
    }

    // Goes through the named descendants that would show with the view and compares the size each
    // one got with what its kind needs for its content.
    static void expectNothingClipped(MenuBarView& view) {
        const QRect bounds = view.rect();
        for (QWidget* w : view.findChildren<QWidget*>()) {
            if (!w->isVisibleTo(&view) || w->objectName().isEmpty()) continue;
            // Rows inside the scrolling window list may lie below its visible part.
            bool scrolled = false;
            // Any ancestor named windowRows marks the widget as scrolled. That lifts only the
            // bounds check; the size checks still apply.
            for (QWidget* p = w->parentWidget(); p && p != &view; p = p->parentWidget()) scrolled |= p->objectName() == "windowRows";
            SCOPED_TRACE(w->objectName().toStdString());
            if (!scrolled) {
                QRect r(w->mapTo(&view, QPoint(0, 0)), w->size());
                EXPECT_TRUE(bounds.contains(r)) << "outside the panel";
            }
            // The need differs by kind: a label wants its full hinted width and one line of its
            // font, wrapped text the height its present width calls for, a source row its hinted
            // height and at least 30 pixels, a button its whole hint.
            if (auto* label = qobject_cast<QLabel*>(w)) {
                EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
                EXPECT_GE(label->height(), QFontMetrics(label->font()).height());
            } else if (auto* text = qobject_cast<MenuBarWrappedText*>(w)) {
                EXPECT_GE(text->height(), text->heightForWidth(text->width())) << text->text().toStdString();
            } else if (auto* row = qobject_cast<MenuBarSourceRow*>(w)) {
                EXPECT_GE(row->height(), row->sizeHint().height());
                EXPECT_GE(row->height(), 30);
            } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
                EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
                EXPECT_GE(button->height(), button->sizeHint().height());
            }
        }
    }
};

TEST_F(MenuBarScreenshotTest, Stopped) {
    controller();
    render("stopped");
}

TEST_F(MenuBarScreenshotTest, RunningWithDisplaysAndWindows) {
    windowServer->addApplication({.processID = 44, .bundleIdentifier = "/usr/bin/terminal", .name = "端末"});
    windowServer->addWindow({.number = 11, .ownerPID = 44, .bounds = Rect(300, 200, 700, 500), .name = "ビルドログ — ninja"});
    windowServer->addWindow({.number = 12,
                             .ownerPID = 43,
                             .bounds = Rect(2100, 150, 1000, 800),
                             .name = "とても長いタイトルのページ — 会議資料 2025 年度 第 3 四半期 売上報告とこれからの計画について"});
    startAndSettle();
    // The identity matches the fixture's owner of window 9, process 43; a display has no owning
    // process, hence the nullopt.
    controller().toggleSource(CaptureSource::window(9), WindowOwnerIdentity{43, "/usr/bin/browser"});
    controller().toggleSource(CaptureSource::display(2), std::nullopt);
    settle();
    render("running");
}

TEST_F(MenuBarScreenshotTest, RecoveryGuidance) {
    // Set before the controller is built, so the start already meets the refusal.
    permission = ScreenRecordingPermission::denied;
    startAndSettle();
    render("recovery");
}

TEST_F(MenuBarScreenshotTest, HiddenOutputWindow) {
    // settings() makes the same object the controller is later built on, so the session starts
    // with the option already set.
    settings().setHideOutputWindow(true);
    startAndSettle();
    render("hidden");
}

}  // namespace
}  // namespace panecast::testing
