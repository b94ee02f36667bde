/*
 * Builds the world the panel suites run in: a fake desktop with two displays and two applications,
 * and over it a real controller whose output side and services are fakes. Settings and controller
 * are made on first use, so a test can change the fixture's members beforehand. Work put on the
 * manual queue waits until settle() drains it. Teardown drops the controller first and the log
 * sink last. The free functions find the finished panel's widgets by object name, to read or click
 * them.
 */
#include "MenuBarFixture.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QLayout>
#include <QTest>

#include "QtTestApplication.h"

#include "ui/MenuBarParts.h"

namespace panecast::testing {

namespace {

// Counts into the fixture's own integer, so a test can read the number without reaching the
// picker. That integer must outlive the picker.
class CountingPicker final : public SourcePickerPresenting {
public:
    explicit CountingPicker(int* shows) : shows_(shows) {}
    void show() override { ++*shows_; }

private:
    int* shows_;
};

// Walks the layout in item order. Nested layouts are flattened without a mark, while the three
// named sections are wrapped, as in "header{", "title", "statusLine", "}". Other named widgets
// give their name and are not entered, so the window list does not add its rows; unnamed widgets
// and spacers add nothing. A section widget must have a layout, as the walk enters it directly.
void outline(QLayout* layout, QStringList& names) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* w = item->widget()) {
            const QString name = w->objectName();
            if (qobject_cast<MenuBarDivider*>(w)) {
                names << QStringLiteral("divider");
            } else if (name == QLatin1String("header") || name == QLatin1String("recoverySection") ||
                       name == QLatin1String("sourcesSection")) {
                names << name + QStringLiteral("{");
                outline(w->layout(), names);
                names << QStringLiteral("}");
            } else if (name == QLatin1String("windowList")) {
                names << name;
            } else if (!name.isEmpty()) {
                names << name;
            }
        } else if (QLayout* inner = item->layout()) {
            outline(inner, names);
        }
    }
}

}  // namespace

QApplication& menuBarTestApplication() { return test::qtTestApplication(); }

MenuBarFixture::MenuBarFixture() {
    menuBarTestApplication();
    setLogSink(logs);
    windowServer->addScreen({.displayNumber = 1, .frame = Rect(0, 0, 1920, 1080), .name = "Left"});
    windowServer->addScreen({.displayNumber = 2, .frame = Rect(1920, 0, 1280, 1024), .name = "Right"});
    windowServer->addApplication({.processID = 42, .bundleIdentifier = "/usr/bin/editor", .name = "Editor"});
    windowServer->addApplication({.processID = 43, .bundleIdentifier = "/usr/bin/browser", .name = "Browser"});
    windowServer->addWindow({.number = 7, .ownerPID = 42, .bounds = Rect(100, 100, 800, 600), .name = "notes"});
    windowServer->addWindow({.number = 9, .ownerPID = 43, .bounds = Rect(2000, 100, 900, 700), .name = "page"});
    windowServer->setMouseLocation({500, 500});
    // Asks the window server at each listing, so windows and screens that a test changes later
    // appear in the next one. A test may replace this source to make the lists differ from the
    // desktop.
    captureService->contentSource = [this](bool excludingDesktopWindows, bool onScreenWindowsOnly) {
        return windowServer->shareableContent(excludingDesktopWindows, onScreenWindowsOnly);
    };
}

// The controller's reference goes first; the queue then drops the tasks still waiting, so they do
// not run during teardown.
MenuBarFixture::~MenuBarFixture() {
    controller_.reset();
    queue.dropAll();
    // Rebuilt panels hand their old content to the event loop for deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    setLogSink(nullptr);
}

AppSettings& MenuBarFixture::settings() {
    if (!settings_) settings_ = std::make_shared<AppSettings>(defaults);
    return *settings_;
}

// Later calls return the same controller, so hasPreferencesPage, read while building, must be set
// before the first call. The permission is read by the lambdas at each request, so changing it
// later still takes effect.
AppController& MenuBarFixture::controller() {
    if (controller_) return *controller_;
    settings();
    outputWindow = std::make_shared<FakeOutputWindow>(101);
    ControllerDependencies deps;
    deps.permissionAccess = ScreenRecordingPermissionAccess{
        .ensure = [this] { return permission; },
        .current = [this] { return permission; },
        .presentAlert = [this](ScreenRecordingPermission p) { alertsShown.push_back(p); },
        .openPreferences = [this] { ++preferencesOpened; },
    };
    if (!hasPreferencesPage) deps.permissionAccess.openPreferences = {};
    deps.outputContainer = std::make_shared<FakeOutputContainer>();
    deps.outputWindow = outputWindow;
    deps.activeOverlay = std::make_shared<FakeOverlay>(202);

    SessionServices services;
    services.desktop = Desktop{windowServer, workspace, captureService};
    services.makeRenderer = [this] { return renderer; };
    services.makeShortcutSettingsCoordinator = [](AppSettings&, GlobalShortcutHandlers) {
        return std::shared_ptr<void>();
    };
    services.makeSourcePicker = [this](AppSettings&, std::weak_ptr<AppController>,
                                       std::function<std::unordered_set<std::uint32_t>()>) {
        return std::make_unique<CountingPicker>(&pickerShows);
    };
    controller_ = AppController::create(settings_, std::move(deps), std::move(services));
    settle();
    return *controller_;
}

void MenuBarFixture::addWindows(int count) {
    for (int i = 0; i < count; ++i) {
        auto number = static_cast<std::uint32_t>(1000 + i);
        windowServer->addWindow({.number = number,
                                 .ownerPID = 42,
                                 .bounds = Rect(120 + i, 120 + i, 640, 480),
                                 .name = "window " + std::to_string(number)});
    }
}

void MenuBarFixture::startAndSettle() {
    controller().start();
    settle();
}

MenuBarView::Actions MenuBarFixture::actions() {
    return {
        .openSettings = [this] { ++settingsOpened; },
        .quit = [this] { ++quitRequests; },
        .openURL =
            [this](const QUrl& url) {
                openedURLs.push_back(url);
                return browserOpens;
            },
    };
}

std::unique_ptr<MenuBarView> MenuBarFixture::makeView() {
    // The members settings_ and controller_ are null until this call fills them.
    controller();
    auto view = std::make_unique<MenuBarView>(settings_, controller_, actions());
    view->adjustSize();
    return view;
}

QStringList panelOutline(const MenuBarView& view) {
    QStringList names;
    auto* content = view.findChild<QWidget*>(QStringLiteral("menuBarContent"));
    if (content && content->layout()) outline(content->layout(), names);
    return names;
}

QString buttonText(const MenuBarView& view, const char* name) {
    auto* button = part<QAbstractButton>(view, name);
    return button ? button->text() : QStringLiteral("<none>");
}

void click(QWidget* widget) {
    // A failed assertion leaves this function but not the calling test, which goes on with its
    // next line.
    ASSERT_NE(widget, nullptr);
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
}

}  // namespace panecast::testing
