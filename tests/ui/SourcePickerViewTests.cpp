/*
 * Exercises the source picker from single tiles up to its window, using real Qt widgets over a
 * fake desktop, capture service, output and renderer. A fixture test changes the fake server or
 * the settings, calls settle() or refresh() to let queued work run, and then reads the tiles. View
 * tests build their view with makeView(), which gives it a model of its own, while window tests go
 * through controller->showSourcePicker() and leave the fixture's view and model null. Both routes
 * use the same fake capture service, so fetches() sees the refreshes of either. The tests without
 * the fixture paint tiles and sample their pixels.
 */
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <memory>

#include "AccessibleWalk.h"
#include "QtTestApplication.h"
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
#include "ui/SourcePickerProgressIndicator.h"
#include "ui/SourcePickerTile.h"
#include "ui/SourcePickerView.h"
#include "ui/SourcePickerWindowController.h"
#include "ui/ScrollAreaAccessible.h"
#include "ui/Theme.h"
#include "x11/X11NativeWindowOperations.h"

using namespace panecast;

namespace {

const CaptureSource kDisplay1 = CaptureSource::display(1);
const CaptureSource kDisplay2 = CaptureSource::display(2);
const CaptureSource kWindow1 = CaptureSource::window(1);  // same number as display 1
const CaptureSource kWindow9 = CaptureSource::window(9);
// Must agree with process 43 in the fixture: the click test expects exactly this identity to be
// stored beside window 9.
const WindowOwnerIdentity kBrowser{43, "/usr/bin/browser"};

// Fills a buffer with one colour, writing blue, green, red and then an unused byte for each pixel.
// The pointer moves on four bytes at a time with no step at the end of a row, so this relies on
// rows being packed without padding.
std::shared_ptr<MemoryPixelBuffer> solid(int w, int h, QColor c) {
    auto pixels = std::make_shared<MemoryPixelBuffer>(w, h);
    std::uint8_t* p = pixels->mutableData();
    for (int i = 0; i < w * h; ++i, p += 4) {
        p[0] = static_cast<std::uint8_t>(c.blue());
        p[1] = static_cast<std::uint8_t>(c.green());
        p[2] = static_cast<std::uint8_t>(c.red());
        p[3] = 0;  // captures leave the fourth byte at any value
    }
    return pixels;
}

// Takes the flag as a pointer to a member function, so one helper serves both isSelected and
// isLive. The result keeps the order of the tiles, so comparing it with a vector checks their
// order too.
std::vector<CaptureSource> sourcesWhere(const std::vector<SourcePickerTile*>& tiles, bool (SourcePickerTile::*flag)() const) {
    std::vector<CaptureSource> out;
    for (auto* t : tiles)
        if ((t->*flag)()) out.push_back(t->preview().id);
    return out;
}

// A session controller on a fake desktop with the real picker plugged into it: displays 1 and 2,
// the editor's window 1 and the browser's window 9, the pointer over display 1.
class SourcePickerViewTest : public ::testing::Test {
protected:
    // The Qt application has to exist before any widget does. The screens, applications and
    // windows are in place before the controller is created, so it never sees a half-built
    // desktop.
    SourcePickerViewTest() {
        test::qtTestApplication();
        setLogSink(logs);
        server->addScreen({.displayNumber = 1, .frame = Rect(0, 0, 1920, 1080), .name = "Left"});
        server->addScreen({.displayNumber = 2, .frame = Rect(1920, 0, 1280, 1024), .name = "Right"});
        server->addApplication({.processID = 42, .bundleIdentifier = "/usr/bin/editor", .name = "Editor"});
        server->addApplication({.processID = 43, .bundleIdentifier = kBrowser.bundleIdentifier, .name = "Browser"});
        server->addWindow({.number = 1, .ownerPID = 42, .bounds = Rect(100, 100, 800, 600), .name = "notes"});
        server->addWindow({.number = 9, .ownerPID = 43, .bounds = Rect(2000, 100, 900, 700), .name = "page"});
        // Inside display 1, which spans 0 to 1920 by 0 to 1080, and also inside window 1, which
        // spans 100 to 900 by 100 to 700. Mouse following therefore has to pick the display
        // although a window lies there too.
        server->setMouseLocation({500, 500});
        // Asks the server anew on each fetch, so windows a test adds or clears show up at its next
        // refresh. The lambda holds this and must not be called once the fixture is gone.
        capture->contentSource = [this](bool d, bool o) { return server->shareableContent(d, o); };

        settings = std::make_shared<AppSettings>(std::make_shared<InMemoryDefaultsStore>());
        ControllerDependencies deps;
        // Both permission callbacks answer granted, so no test here has to deal with a permission
        // request.
        auto granted = [] { return ScreenRecordingPermission::granted; };
        deps.permissionAccess = ScreenRecordingPermissionAccess{granted, granted, [](ScreenRecordingPermission) {}, [] {}};
        deps.outputContainer = std::make_shared<FakeOutputContainer>();
        deps.outputWindow = std::make_shared<FakeOutputWindow>();
        deps.activeOverlay = std::make_shared<FakeOverlay>();
        SessionServices services;
        services.desktop = Desktop{server, workspace, capture};
        services.makeRenderer = [] { return std::make_shared<FakeRenderer>(); };
        services.makeShortcutSettingsCoordinator = [](AppSettings&, GlobalShortcutHandlers) { return std::shared_ptr<void>(); };
        // The factory reads services.desktop, so it has to be made after that field is set and
        // before services is moved into the controller.
        services.makeSourcePicker =
            SourcePickerWindowController::factory(services.desktop, std::make_shared<X11NativeWindowOperations>());
        controller = AppController::create(settings, std::move(deps), std::move(services));
        // Lets the work queued by creating the controller finish, so each test starts from an idle
        // queue.
        queue.runUntilIdle();
    }
    // Takes things down from the outside in: the view goes before the model it shows, and both
    // before the controller. Work still queued is dropped rather than run, since it could refer to
    // objects that have just been destroyed.
    ~SourcePickerViewTest() override {
        view.reset();
        model.reset();
        controller.reset();
        queue.dropAll();
        setLogSink(nullptr);
    }

    // A view of its own model, not yet shown.
    SourcePickerView& makeView() {
        // Works on the same capture service and server as the controller, so holding a fake call
        // or changing the windows affects this model as well.
        model = SourcePickerModel::create([] { return std::unordered_set<std::uint32_t>{}; }, capture, server);
        view = std::make_unique<SourcePickerView>(model, *settings, controller);
        view->resize(1000, 760);
        return *view;
    }
    // Drains the queue first, so that changes in the model reach the widgets, and then lets Qt
    // handle the events these changes posted, such as layout requests. Geometry read without the
    // second step could be stale.
    void settle() {
        queue.runUntilIdle();
        QCoreApplication::processEvents();
    }
    // Starts the model's refresh and runs it as far as it can go. If a test holds one of the fake
    // calls, this returns with the refresh still waiting there.
    void refresh() {
        spawn(model->refresh());
        settle();
    }
    std::size_t fetches() const { return capture->count(FakeCall::shareableContent); }

    ManualMainQueue queue;
    std::shared_ptr<CapturingLogSink> logs = std::make_shared<CapturingLogSink>();
    // Declared before the workspace because members are initialised in order of declaration and
    // the workspace's initialiser takes the server.
    std::shared_ptr<FakeWindowServer> server = std::make_shared<FakeWindowServer>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>(server);
    std::shared_ptr<FakeCaptureService> capture = std::make_shared<FakeCaptureService>();
    std::shared_ptr<AppSettings> settings;
    std::shared_ptr<AppController> controller;
    std::shared_ptr<SourcePickerModel> model;
    std::unique_ptr<SourcePickerView> view;
};

TEST_F(SourcePickerViewTest, TheEmptyStateSaysLoadingWhileLoadingAndNothingFoundAfterwards) {
    capture->contentSource = nullptr;  // a desktop with nothing to share
    // Parks the fetch halfway, so refresh() returns while the model is still loading. Without the
    // hold, the refresh would run to its end and the loading text could not be observed.
    capture->holdNext(FakeCall::shareableContent);
    auto& v = makeView();
    refresh();
    ASSERT_TRUE(model->isLoading().value());
    EXPECT_FALSE(v.emptyState()->isHidden());
    EXPECT_EQ(v.emptyStateLabel()->text(), QStringLiteral("ソースを読み込んでいます…"));
    EXPECT_FALSE(v.progressIndicator()->isHidden());
    EXPECT_TRUE(v.displaysSection()->isHidden());
    EXPECT_TRUE(v.windowsSection()->isHidden());

    // Lets the parked fetch go on. It brings back no sources, so the same empty state stays on
    // screen, with different text and without the progress indicator.
    capture->release(FakeCall::shareableContent);
    settle();
    EXPECT_FALSE(v.emptyState()->isHidden());
    EXPECT_EQ(v.emptyStateLabel()->text(), QStringLiteral("利用可能なソースがありません"));
    EXPECT_TRUE(v.progressIndicator()->isHidden());
}

// No request callback is set here, so an empty windows section has nothing to offer and stays
// hidden together with its button. The next test sets the callback and expects the opposite.
TEST_F(SourcePickerViewTest, DisplaysWithoutWindowsShowOnlyTheDisplaysSection) {
    server->clearWindows();
    auto& v = makeView();
    refresh();
    EXPECT_FALSE(v.displaysSection()->isHidden());
    EXPECT_TRUE(v.windowsSection()->isHidden());
    EXPECT_TRUE(v.requestWindowsButton()->isHidden());
    EXPECT_TRUE(v.emptyState()->isHidden());
    ASSERT_EQ(v.displayTiles().size(), 2u);
    EXPECT_EQ(v.displayTiles()[0]->preview().info.title, "Left");
    EXPECT_EQ(v.displayTiles()[1]->preview().info.subtitle, "1280 × 1024");
}

TEST_F(SourcePickerViewTest, WhereWindowsAreGrantedTheWindowsSectionOffersTheDesktopsDialogUntilOneIs) {
    server->clearWindows();
    auto& v = makeView();
    int requests = 0;
    // Setting this callback is what keeps the windows section visible with no windows in it.
    v.setRequestWindows([&] { ++requests; });
    refresh();
    EXPECT_FALSE(v.windowsSection()->isHidden());
    EXPECT_FALSE(v.requestWindowsButton()->isHidden());
    EXPECT_EQ(v.requestWindowsButton()->text(), QStringLiteral("共有するウィンドウを選ぶ…"));
    EXPECT_FALSE(v.noGrantedWindowsLabel()->isHidden());
    EXPECT_TRUE(v.emptyState()->isHidden());
    v.requestWindowsButton()->click();
    EXPECT_EQ(requests, 1);

    // One granted window removes the label about having none, but the button stays beside the new
    // tile.
    server->addWindow({.number = 1, .ownerPID = 42, .bounds = Rect(100, 100, 800, 600), .name = "notes"});
    refresh();
    EXPECT_EQ(v.windowTiles().size(), 1u);
    EXPECT_TRUE(v.noGrantedWindowsLabel()->isHidden());
    EXPECT_FALSE(v.requestWindowsButton()->isHidden()) << "more windows can be granted";
}

TEST_F(SourcePickerViewTest, TicksAndTheCountShowOnlyInManualMode) {
    // The manual set is stored while the mode is still mouse, so the first checks show that a
    // remembered selection alone ticks nothing.
    settings->setManualSources({kDisplay2, kWindow9});
    settings->setFollowMode(FollowMode::mouse);
    auto& v = makeView();
    refresh();
    EXPECT_TRUE(sourcesWhere(v.displayTiles(), &SourcePickerTile::isSelected).empty());
    EXPECT_TRUE(sourcesWhere(v.windowTiles(), &SourcePickerTile::isSelected).empty());
    EXPECT_TRUE(v.countLabel()->isHidden());

    // Only settle() follows, not refresh(): the view has to react to the setting itself, with the
    // tiles it already has.
    settings->setFollowMode(FollowMode::manual);
    settle();
    EXPECT_EQ(sourcesWhere(v.displayTiles(), &SourcePickerTile::isSelected), (std::vector{kDisplay2}));
    EXPECT_EQ(sourcesWhere(v.windowTiles(), &SourcePickerTile::isSelected), (std::vector{kWindow9}));
    EXPECT_FALSE(v.countLabel()->isHidden());
    EXPECT_EQ(v.countLabel()->text(), QStringLiteral("2 件選択中"));

    // An empty selection hides the count instead of showing zero, even though the mode is still
    // manual.
    settings->setManualSources({});
    settle();
    EXPECT_TRUE(v.countLabel()->isHidden());
}

TEST_F(SourcePickerViewTest, ClickingATileTogglesItsSourceWithItsOwnerAndTheLiveBadgeFollowsTheActiveSource) {
    auto& v = makeView();
    refresh();
    ASSERT_EQ(v.windowTiles().size(), 2u);  // browser, editor
    EXPECT_TRUE(sourcesWhere(v.displayTiles(), &SourcePickerTile::isLive).empty());

    // Sharing display 1 (under the pointer): its tile alone is live, not window 1.
    controller->start();
    settle();
    // The badge checks below mean something only if display 1 really is the active source, so the
    // test stops here if it is not.
    ASSERT_EQ(controller->activeSource().value(), kDisplay1);
    EXPECT_EQ(sourcesWhere(v.displayTiles(), &SourcePickerTile::isLive), (std::vector{kDisplay1}));
    EXPECT_TRUE(sourcesWhere(v.windowTiles(), &SourcePickerTile::isLive).empty());

    // A click while following the mouse starts a manual set of the browser's window.
    SourcePickerTile* browser = v.windowTiles()[0];
    // Makes sure the first tile is the browser's, as the expectations below all name window 9.
    ASSERT_EQ(browser->preview().id, kWindow9);
    QTest::mouseClick(browser, Qt::LeftButton);
    settle();
    EXPECT_EQ(settings->followMode().value(), FollowMode::manual);
    EXPECT_EQ(settings->manualSources().value(), (std::vector{kWindow9}));
    // The owner is stored along with the window number, keyed by that number: entry 9 has to hold
    // process 43 and its path.
    ASSERT_TRUE(settings->manualWindowSelections().contains(9));
    EXPECT_EQ(settings->manualWindowSelections().at(9).owner, kBrowser);
    EXPECT_EQ(sourcesWhere(v.windowTiles(), &SourcePickerTile::isSelected), (std::vector{kWindow9}));
    // The pointer has not moved from display 1, so the active source follows the manual choice now
    // and no longer the mouse.
    EXPECT_EQ(controller->activeSource().value(), kWindow9);
    EXPECT_EQ(sourcesWhere(v.windowTiles(), &SourcePickerTile::isLive), (std::vector{kWindow9}));
    EXPECT_TRUE(sourcesWhere(v.displayTiles(), &SourcePickerTile::isLive).empty());

    // In manual mode a click adds to the set in click order, giving window 9 and then display 2.
    // The second click on window 9 takes out only that entry, which leaves display 2 and a count
    // of 1.
    QTest::mouseClick(v.displayTiles()[1], Qt::LeftButton);
    settle();
    EXPECT_EQ(settings->manualSources().value(), (std::vector{kWindow9, kDisplay2}));
    QTest::mouseClick(v.windowTiles()[0], Qt::LeftButton);
    settle();
    EXPECT_EQ(settings->manualSources().value(), (std::vector{kDisplay2}));
    EXPECT_EQ(v.countLabel()->text(), QStringLiteral("1 件選択中"));
}

TEST_F(SourcePickerViewTest, TilesFillEqualColumnsAndKeepTheirHeightWhileThumbnailsArrive) {
    // Holds a single capture, the first one asked for. The other tiles must still get their
    // thumbnails, which shows that one slow capture does not block the rest.
    capture->holdNext(FakeCall::captureImage);  // display 1 keeps its spinner for now
    auto& v = makeView();
    v.show();  // its first appearance refreshes
    settle();
    EXPECT_EQ(fetches(), 1u);
    auto displays = v.displayTiles();
    auto windows = v.windowTiles();
    ASSERT_EQ(displays.size(), 2u);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_TRUE(displays[0]->isShowingSpinner());
    EXPECT_FALSE(displays[1]->isShowingSpinner());
    EXPECT_FALSE(windows[1]->isShowingSpinner());

    // Displays share the width in two columns with one gap of 16, windows in three columns with
    // two gaps, hence 32. For a grid 960 wide that gives display tiles of (960 - 16) / 2 = 472 and
    // window tiles of (960 - 32) / 3 = 309, rounded down.
    int gridWidth = displays[0]->parentWidget()->width();
    EXPECT_EQ(displays[0]->width(), (gridWidth - 16) / 2);
    // The second display tile ends exactly at the right edge of the grid, so the columns leave no
    // space unused.
    EXPECT_EQ(displays[1]->x(), gridWidth - displays[1]->width());
    EXPECT_EQ(windows[0]->width(), (gridWidth - 32) / 3);
    EXPECT_EQ(windows[1]->x() - windows[0]->x(), windows[0]->width() + 16);
    EXPECT_EQ(displays[0]->height(), displays[1]->height());
    // The thumbnail area is 1.6 times as wide as it is high, so a tile 472 wide has an area 295
    // high. The area is not rounded to whole pixels, hence the tolerance.
    EXPECT_NEAR(displays[0]->thumbnailArea().height(), displays[0]->width() / 1.6, 0.01);

    capture->release(FakeCall::captureImage);
    settle();
    EXPECT_FALSE(displays[0]->isShowingSpinner());
    // Compares pointers, not contents: the tile has to be the same widget as before the thumbnail
    // came.
    EXPECT_EQ(v.displayTiles()[0], displays[0]) << "a thumbnail arriving keeps the tiles";
    EXPECT_EQ(displays[0]->height(), displays[1]->height());
}

TEST_F(SourcePickerViewTest, AScreenReaderWalkingThePickerAsItsTilesAreReplacedIsAnsweredOnlyWithLiveTiles) {
    ScrollAreaAccessible::install();  // as the application does
    auto& v = makeView();
    v.resize(1000, 900);  // two rows of window tiles scroll, one does not
    v.show();
    v.activateWindow();
    // Focus is given to a tile in each round below, and Qt hands keyboard focus only to widgets in
    // the active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&v));
    settle();
    // Replaces every window on the server with numbers from 100 upwards, all owned by the editor.
    // Nothing changes in the view until the next refresh.
    auto setWindows = [&](int count) {
        server->clearWindows();
        for (int i = 0; i < count; ++i)
            server->addWindow({.number = static_cast<std::uint32_t>(100 + i), .ownerPID = 42,
                               .bounds = Rect(100 + i, 100, 800, 600), .name = "window " + std::to_string(i)});
    };
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&v);
    QScrollBar* bar = v.scrollArea()->verticalScrollBar();
    // Grows, empties, refills and shrinks the list. With three tiles to a row these counts make 4,
    // 0, 2, 4 and 1 rows, so the scroll bar is needed for 12 and 5 but not for 0 and 1.
    for (int windows : {12, 0, 5, 12, 1}) {
        // The focused tile goes with the others: its focus leaves as it is destroyed.
        if (!v.windowTiles().empty()) v.windowTiles().back()->setFocus(Qt::TabFocusReason);
        // Has to be taken before the windows change. The tree is then questioned with these old
        // counts after the refresh, for example about 12 tiles when none are left, and the list of
        // complaints must be empty.
        const auto counted = panecast::testing::takeAccessibleTree(root);
        setWindows(windows);
        refresh();
        // Its scroll bar comes and goes with the second row of windows.
        ASSERT_TRUE(test::waitUntil([&] { return bar->isVisible() == (windows > 3); })) << windows << " windows";
        ASSERT_EQ(v.windowTiles().size(), static_cast<std::size_t>(windows));
        EXPECT_TRUE(panecast::testing::askByOldCounts(counted).isEmpty()) << windows << " windows";
    }
}

TEST(SourcePickerTile, AThumbnailIsLetterboxedOnBlackInsideTheFixedArea) {
    test::qtTestApplication();
    struct Case {
        const char* behaviour;
        int w, h;
        QPointF inside, outside;  // as fractions of the area
    };
    // Worked out against an area of ratio 1.6. An image of 480 by 960 has ratio 0.5 and covers 0.5
    // / 1.6, about 31% of the width, so a point at 10% is black. One of 480 by 30 has ratio 16 and
    // covers 10% of the height, so a point at 10% from the top is black as well.
    const Case cases[] = {
        {"a very tall image leaves black at the sides", 480, 960, {0.5, 0.5}, {0.1, 0.5}},
        {"a very wide image leaves black above and below", 480, 30, {0.5, 0.5}, {0.5, 0.1}},
    };
    for (const auto& c : cases) {
        SourcePickerTile tile;
        // No layout manages this tile, so the test gives it the height it asks for at this width.
        tile.resize(320, tile.heightForWidth(320));
        SourcePreview preview{kWindow9, CaptureSourceInfo{kWindow9, "page", "Browser", kBrowser}, solid(c.w, c.h, Qt::red)};
        tile.setPreview(preview);
        EXPECT_FALSE(tile.isShowingSpinner()) << c.behaviour;
        QImage shot = tile.grab().toImage();
        QRectF area = tile.thumbnailArea();
        EXPECT_DOUBLE_EQ(area.width() / area.height(), 1.6) << c.behaviour;
        auto at = [&](QPointF f) {
            return shot.pixelColor(static_cast<int>(area.width() * f.x()), static_cast<int>(area.height() * f.y()));
        };
        EXPECT_EQ(at(c.inside), QColor(Qt::red)) << c.behaviour;
        EXPECT_EQ(at(c.outside), QColor(Qt::black)) << c.behaviour;
    }
}

// Tiles take Tab focus: a focused tile draws a ring in the accent colour, selected or not.
TEST(SourcePickerTile, AFocusedTileDrawsTheFocusRing) {
    test::qtTestApplication();
    QWidget window;
    // Two tiles are needed so that focus can move from the first to the second and the ring can be
    // seen to go away.
    auto* layout = new QHBoxLayout(&window);
    auto* first = new SourcePickerTile(&window);
    auto* second = new SourcePickerTile(&window);
    layout->addWidget(first);
    layout->addWidget(second);
    for (auto* tile : {first, second}) {
        tile->setFixedSize(320, tile->heightForWidth(320));
        // At 480 by 300 the image has the area's own ratio of 1.6 and fills it without black bars.
        // The sampled pixel is therefore red whenever no ring covers it.
        tile->setPreview(SourcePreview{kWindow9, CaptureSourceInfo{kWindow9, "page", "Browser", kBrowser}, solid(480, 300, Qt::red)});
    }
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const QColor accent = ui::color(ui::ColorRole::accent, first->palette());
    // The middle of the ring's left stroke, so the sample avoids the blended pixels at its edges.
    const int x = int(SourcePickerTile::kFocusRingInset + SourcePickerTile::kFocusRingWidth / 2);
    for (bool selected : {false, true}) {
        first->setSelected(selected);
        first->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(first->hasFocus());
        const int y = int(first->thumbnailArea().center().y());
        // rgb() gives eight bits per channel with an opaque alpha, so the comparison does not
        // depend on how each QColor stores its colour.
        EXPECT_EQ(first->grab().toImage().pixelColor(x, y).rgb(), accent.rgb()) << "selected " << selected;
        second->setFocus(Qt::TabFocusReason);
        EXPECT_EQ(first->grab().toImage().pixelColor(x, y).rgb(), QColor(Qt::red).rgb())
            << "an unfocused tile draws a ring, selected " << selected;
    }
}

TEST_F(SourcePickerViewTest, ThePickerIsMadeOnceShownWithARefreshEachTimeAndHiddenWhenItLosesFocusOrCloses) {
    controller->showSourcePicker();
    settle();
    // The controller does not hand out the picker's window, so the test finds it among the
    // top-level widgets by its object name.
    QWidget* window = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QStringLiteral("sourcePickerWindow")) window = w;
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("panecast — ソース選択"));
    EXPECT_EQ(window->size(), QSize(1000, 760));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(fetches(), 1u) << "the first show refreshes once";
    auto* pickerView = window->findChild<SourcePickerView*>();
    ASSERT_NE(pickerView, nullptr);
    EXPECT_EQ(pickerView->displayTiles().size(), 2u);
    EXPECT_FALSE(pickerView->displayTiles()[0]->isShowingSpinner());

    // Another window becoming active hides the picker; showing it again refreshes.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QWidget other;
    other.show();
    other.activateWindow();
    // Activation is reported by the window system some time later, so the test waits for the
    // picker to hide instead of checking at once.
    ASSERT_TRUE(test::waitUntil([&] { return window->isHidden(); }));
    controller->showSourcePicker();
    settle();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(fetches(), 2u);

    // Closing only hides; the same window comes back.
    EXPECT_TRUE(window->close()) << "a refused close would keep the application from quitting";
    EXPECT_TRUE(window->isHidden());
    controller->showSourcePicker();
    settle();
    QWidget* again = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QStringLiteral("sourcePickerWindow")) again = w;
    // The same pointer as before, so closing neither destroyed the window nor led to a second one.
    // The fetch count of 3 matches the three times it was shown.
    EXPECT_EQ(again, window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(fetches(), 3u);
}

// Some managers (fluxbox) map a window opened from a hot key unfocused and change the active
// window around it first: the picker stays until it has been active once and then lost it.
TEST_F(SourcePickerViewTest, ThePickerStaysUntilItHasBeenActiveAndEscapeHidesIt) {
    controller->showSourcePicker();
    QWidget* window = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QStringLiteral("sourcePickerWindow")) window = w;
    ASSERT_NE(window, nullptr);
    // If the window is not active yet, it is sent an activation change while still inactive, and
    // it has to stay visible. If it is already active, there is no such moment to test and the
    // step is skipped.
    if (!window->isActiveWindow()) {
        QEvent change(QEvent::ActivationChange);
        QApplication::sendEvent(window, &change);
        EXPECT_TRUE(window->isVisible()) << "hidden before it was ever active";
    }
    settle();
    // The key press comes only once the window is active, so the hiding below is the work of
    // Escape.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_TRUE(window->isHidden());
}

}  // namespace
