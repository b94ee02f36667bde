#include "app/PanecastApplication.h"

#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "app/CommandLine.h"
#include "app/ControlAdaptor.h"
#include "app/DiagnosticsTrace.h"
#include "app/JournalLogSink.h"
#include "app/QSettingsDefaultsStore.h"
#include "app/QtMainQueue.h"
#include "app/SingleInstance.h"
#include "app/WaylandBackend.h"
#include "capture/ActiveSourceOverlay.h"
#include "capture/OutputWindowController.h"
#include "model/AppSettings.h"
#include "session/AppController.h"
#include "session/PermissionGuard.h"
#include "shortcuts/DesktopHeldHotKeyRegistrar.h"
#include "shortcuts/GlobalShortcuts.h"
#include "support/Log.h"
#include "ui/FrameRenderer.h"
#include "ui/OutputContainer.h"
#include "ui/OutputWindow.h"
#include "ui/OverlayWindow.h"
#include "ui/PermissionAlertDialog.h"
#include "ui/SettingsView.h"
#include "ui/SettingsWindow.h"
#include "ui/MenuBarPanel.h"
#include "ui/TrayController.h"
#include "ui/SourcePickerWindowController.h"
#include "x11/X11CaptureService.h"
#include "x11/X11FramePresenter.h"
#include "x11/X11HotKeyRegistrar.h"
#include "x11/X11WindowServer.h"
#include "x11/X11WindowTools.h"
#include "x11/X11Workspace.h"
#include "x11/XConnection.h"
#include "wayland/DesktopBackendChoice.h"
#include "wayland/ScreenCastMonitors.h"
#ifdef PANECAST_HAVE_WAYLAND
#include "wayland/ScreenCastSession.h"
#endif
#include "wayland/WaylandLimits.h"

namespace panecast {

namespace {

// The X window number of a widget that has a native window already (0 otherwise: asking a widget
// for its id would create one).
std::int64_t createdWindowNumber(const QWidget* widget) {
    return widget && widget->testAttribute(Qt::WA_WState_Created) ? static_cast<std::int64_t>(widget->winId()) : 0;
}

// Tells the controller whenever one of the application's windows is shown, so that a share under
// way leaves it out from then on.
class OwnWindowShowWatcher final : public QObject {
public:
    explicit OwnWindowShowWatcher(std::weak_ptr<AppController> controller) : controller_(std::move(controller)) {}

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Show && object->isWidgetType() && static_cast<QWidget*>(object)->isWindow()) {
            QTimer::singleShot(0, this, [weak = controller_] {
                if (auto c = weak.lock()) c->updateSelfCaptureExclusion();
            });
        }
        return false;
    }

private:
    std::weak_ptr<AppController> controller_;
};

// SIGINT and SIGTERM end the event loop normally (settings are already on disk).
int signalPipe[2] = {-1, -1};
void onSignal(int) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

void installSignalHandlers(QObject* context) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [] {
        char c;
        [[maybe_unused]] auto n = ::read(signalPipe[0], &c, 1);
        QCoreApplication::exit(0);
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// The X server going away leaves nothing to capture or show: say so and end with a failure,
// without running static destructors under the capture threads.
std::string watchedDisplay;
[[noreturn]] void exitForLostXServer() {
    std::fprintf(stderr, "panecast: the connection to the X server %s was lost; exiting\n", watchedDisplay.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// Qt calls exit() right after this warning when its own X connection breaks, usually before
// the watch below sees ours break.
QtMessageHandler qtMessageHandler = nullptr;
void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QLatin1String("The X11 connection broke"))) exitForLostXServer();
    if (qtMessageHandler) qtMessageHandler(type, context, message);
}

// The border overlay where the desktop cannot show one: it never appears.
class AbsentOverlay final : public ActiveSourceOverlayControlling {
public:
    PlatformWindow* window() override { return nullptr; }
    void show(const CaptureSource&) override {}
    void hide() override {}
};

#ifdef PANECAST_HAVE_WAYLAND
// The portal's window chooser, then the lists again with what the user granted.
Task<void> grantWindows(std::shared_ptr<wayland::ScreenCastSession> session, std::weak_ptr<AppController> weak) {
    Status granted = co_await session->requestWindows();
    if (!granted.ok()) co_return;
    if (auto controller = weak.lock()) co_await controller->refreshAvailableSources();
}
#endif

// Qt owns the widgets it parents; the shared pointers the logic holds must not delete them.
template <class T>
std::shared_ptr<T> unowned(T* p) {
    return std::shared_ptr<T>(p, [](T*) {});
}

}  // namespace

int PanecastApplication::run(int argc, char** argv) {
    QApplication::setApplicationName(QStringLiteral("panecast"));
    QApplication::setApplicationVersion(QStringLiteral(PANECAST_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("panecast"));
    QApplication app(argc, argv);
    // The output window is shared in calls: closing it must never end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    QtMainQueue mainQueue;
    setLogSink(std::make_shared<JournalLogSink>());

    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    // Settled before anything else is built, so a launch that loses ends at once.
    auto* control = new ControlAdaptor(&app);
    const SessionEnvironment environment = SessionEnvironment::current();
    const bool onWayland = wayland::isWaylandSession({environment.display, environment.waylandDisplay,
                                                      environment.sessionType, false, haveWaylandBackend()});
    SingleInstance instance(display, onWayland);
    switch (instance.claim(*control, std::cerr)) {
        case SingleInstance::Claim::ours:
            break;
        case SingleInstance::Claim::anotherRuns:
            return 0;
        case SingleInstance::Claim::failed:
            return 1;
    }

    auto store = std::make_shared<QSettingsDefaultsStore>();
    auto settings = std::make_shared<AppSettings>(store);
    AppSettings::setShared(settings);

    std::shared_ptr<XConnection> xconn;
    std::shared_ptr<WindowServer> windowServer;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<CaptureService> captureService;
    std::optional<WaylandBackend> waylandBackend;
    std::shared_ptr<DesktopShortcuts> desktopShortcuts;
    DesktopLimits limits;
    if (onWayland) {
        std::string refusal;
        waylandBackend = makeWaylandBackend(store, refusal);
        if (!waylandBackend) {
            std::fprintf(stderr, "%s\n", refusal.c_str());
            return kExitNotX11;
        }
        windowServer = waylandBackend->desktop.windowServer;
        workspace = waylandBackend->desktop.workspace;
        captureService = waylandBackend->desktop.captureService;
        // What the session does not let us do (a GlobalShortcuts portal, if any, is found below).
        limits = wayland::gnomeLimits(false);
        // Hidden mode cannot be had here; a setting left from an X11 session would keep the
        // panel offering a way back from a state that never came.
        settings->setHideOutputWindow(false);
        // No grabbing of keys here: the desktop holds them for us (its GlobalShortcuts portal, else
        // GNOME's own custom shortcuts), with the user's consent. The toggle of a hidden mode that
        // cannot exist is not offered. Without either, the registry's default refuses every install.
        std::vector<ShortcutAction> offered;
        for (auto action : allShortcutActions)
            if (action != ShortcutAction::hideToggle || !limits.hiddenMode) offered.push_back(action);
        desktopShortcuts = makeDesktopShortcuts(std::move(offered), store);
        if (desktopShortcuts)
            GlobalShortcuts::setShared(GlobalShortcuts::create(std::make_shared<DesktopHeldHotKeyRegistrar>()));
        if (desktopShortcuts && desktopShortcuts->kind() == DesktopShortcuts::Kind::portal)
            limits = wayland::gnomeLimits(true);
    } else {
        auto connection = XConnection::open();
        if (!connection) {
            std::fprintf(stderr, "panecast: cannot connect to the X server (%s): %s\n", display.c_str(),
                         connection.error().message.c_str());
            return 1;
        }
        xconn = *connection;
        auto x11WindowServer = std::make_shared<X11WindowServer>(xconn);
        windowServer = x11WindowServer;
        workspace = std::make_shared<X11Workspace>(x11WindowServer);
        captureService = std::make_shared<X11CaptureService>(windowServer, display);
        GlobalShortcuts::setShared(GlobalShortcuts::create(X11HotKeyRegistrar::create(xconn)));
    }

    PermissionGuard::shared()->setAlertRunner(&runPermissionAlert);
    // The controller and the settings window work with this one registry: the one installed
    // above, else (no registrar on this desktop) one whose hot keys are unavailable.
    const std::shared_ptr<GlobalShortcuts> globalShortcuts = GlobalShortcuts::shared();

    // Views that must exist before the controller is made, so that the first session already
    // leaves them out of every capture.
    // The X server draws the frames into the output window; a Wayland compositor is not asked to.
    const FramePresenterFactory presenters = onWayland ? FramePresenterFactory() : X11FramePresenter::factory();
    const FrameView::Backend backend = FrameView::automaticBackend(presenters);
    auto renderer = std::make_shared<FrameRenderer>(backend, presenters);
    auto* container = new OutputContainer();
    std::shared_ptr<OutputWindow> outputWindowWidget;
    std::shared_ptr<OutputWindowController> outputWindowController;
    std::shared_ptr<OverlayWindow> overlayWidget;

    SessionServices services;
    services.desktop = Desktop{windowServer, workspace, captureService};
    services.makeRenderer = [renderer] { return std::static_pointer_cast<FrameRendering>(renderer); };
    services.makeOutputContainer = [container] { return unowned<OutputContentControlling>(container); };
    services.makeOutputWindow = [&outputWindowWidget, &outputWindowController, container, windowServer, backend](
                                    std::shared_ptr<OutputContentControlling>, bool alwaysOnTop, bool hidden) {
        outputWindowWidget = std::make_shared<OutputWindow>(container, backend);
        outputWindowController = OutputWindowController::create(outputWindowWidget, windowServer, alwaysOnTop, hidden);
        return std::static_pointer_cast<OutputWindowControlling>(outputWindowController);
    };
    services.makeActiveOverlay = [&overlayWidget, windowServer, onWayland]() -> std::shared_ptr<ActiveSourceOverlayControlling> {
        if (onWayland) return std::make_shared<AbsentOverlay>();
        overlayWidget = std::make_shared<OverlayWindow>();
        return std::static_pointer_cast<ActiveSourceOverlayControlling>(
            ActiveSourceOverlay::create(overlayWidget, windowServer));
    };
    SourcePickerWindowController::RequestWindows pickerRequestWindows;
#ifdef PANECAST_HAVE_WAYLAND
    if (waylandBackend)
        pickerRequestWindows = [session = waylandBackend->session] { return session->requestWindows(); };
#endif
    services.makeSourcePicker = SourcePickerWindowController::factory(services.desktop, pickerRequestWindows);
    // The panel and the settings window are made after the controller; these name them once made.
    std::unique_ptr<ui::SettingsWindow> settingsWindow;
    TrayController* trayController = nullptr;
    services.otherOwnWindowNumbers = [&settingsWindow, &trayController] {
        std::vector<std::int64_t> numbers{createdWindowNumber(settingsWindow.get())};
        if (trayController) {
            numbers.push_back(createdWindowNumber(trayController->popup()));
            numbers.push_back(createdWindowNumber(trayController->panelWindow()));
        }
        return numbers;
    };

    services.globalShortcuts = globalShortcuts;
    ControllerDependencies dependencies;
    dependencies.permissionAccess =
        waylandBackend ? waylandBackend->permissionAccess : ScreenRecordingPermissionAccess::live();
    auto controller = AppController::create(settings, std::move(dependencies), std::move(services));
    // What the controller wrote while it was set up restated what the settings had read.
    store->markLaunchFinished();
    // The share a call held ends with a window another program destroyed: the session stops
    // rather than claim to run with nothing to show, and the next show or start makes a new one.
    if (outputWindowController) {
        outputWindowController->setWindowLostHandler([weak = std::weak_ptr<AppController>(controller)] {
            if (auto c = weak.lock(); c && c->sessionState().value().isLive()) c->stop();
        });
    }
    auto trace = DiagnosticsTrace::startIfRequested(controller);

    // Which actions' keys really reach us, for the buttons that show them: the keys grabbed on
    // X11, or those the desktop binds for us.
    Published<ShortcutActionSet> activeHotKeys;
    SubscriptionBag hotKeyWatches;
    if (desktopShortcuts) {
        desktopShortcuts->setDelivery([handlers = controller->globalShortcutHandlers()](ShortcutAction action) {
            if (auto h = handlers.find(action); h != handlers.end() && h->second) h->second();
        });
        // The desktop follows every set the coordinator took (never a refused one).
        desktopShortcuts->setBindings(settings->shortcutBindings().value());
        hotKeyWatches.push_back(settings->shortcutBindings().subscribe(
            [desktopShortcuts](const ShortcutBindings& bindings) {
                if (isApplicableBindingSet(bindings)) desktopShortcuts->setBindings(bindings);
            },
            SubscribeOptions{.removeDuplicates = true, .dropFirst = true}));
        hotKeyWatches.push_back(desktopShortcuts->states().subscribe([&activeHotKeys](const DesktopShortcuts::States& s) {
            activeHotKeys.set(DesktopShortcuts::activeActions(s));
        }));
    } else if (!onWayland) {
        hotKeyWatches.push_back(globalShortcuts->registeredActions().subscribe(
            [&activeHotKeys](const ShortcutActionSet& actions) { activeHotKeys.set(actions); }));
    }

    // The tray icon with its panel and command menu, and the settings window they open.
    TrayController::Options trayOptions;
    trayOptions.openSettings = [&settingsWindow, settings, globalShortcuts, limits, desktopShortcuts] {
        if (!settingsWindow) {
            settingsWindow = std::make_unique<ui::SettingsWindow>(*settings, globalShortcuts);
            settingsWindow->view()->setDesktopLimits(limits);
            if (desktopShortcuts) settingsWindow->view()->setDesktopShortcuts(desktopShortcuts);
        }
        settingsWindow->present();
    };
    // exit(), not quit(): quit() first asks every window to close, and the output window refuses
    // (closing it only hides it), which would cancel the quit while sharing.
    trayOptions.quit = [] { QCoreApplication::exit(0); };
    trayOptions.limits = limits;
    trayOptions.activeHotKeys = &activeHotKeys;
    if (onWayland) {
        // Qt knows which screen a Wayland window is on, never where on it.
        trayOptions.outputWindowOnSharedDisplay = [&outputWindowWidget, controller] {
            const auto active = controller->activeSource().value();
            if (!outputWindowWidget || !outputWindowWidget->isVisible() || !active || !active->isDisplay()) return false;
            const QScreen* screen = outputWindowWidget->screen();
            return screen && wayland::stableNumber(screen->name().toStdString()) == active->identifier();
        };
        trayOptions.observeOutputWindowPlacement = [&outputWindowWidget](std::function<void()> changed) {
            auto* timer = new QTimer();
            auto last = std::make_shared<const QScreen*>(nullptr);
            QObject::connect(timer, &QTimer::timeout, timer, [&outputWindowWidget, changed, last] {
                const QScreen* now = outputWindowWidget ? outputWindowWidget->screen() : nullptr;
                if (now != *last) {
                    *last = now;
                    changed();
                }
            });
            timer->start(500);
            return Subscription([timer] { timer->deleteLater(); });
        };
    }
#ifdef PANECAST_HAVE_WAYLAND
    if (waylandBackend) {
        trayOptions.requestWindows = [session = waylandBackend->session, weak = std::weak_ptr<AppController>(controller)] {
            spawn(grantWindows(session, weak));
        };
    }
#endif
    trayOptions.workArea = [windowServer, onWayland](const QScreen* screen) -> std::optional<QRect> {
        if (onWayland) return std::nullopt;
        namespace Tools = X11WindowTools;
        const Rect frame = Tools::screenSpaceFromNative(Tools::nativeScreenRect(screen));
        for (const Screen& s : windowServer->screens())
            if (s.frame == frame) return Tools::toLogical(Tools::nativeFromScreenSpace(s.visibleFrame), screen);
        return std::nullopt;
    };
    TrayController tray(settings, controller, std::move(trayOptions));
    trayController = &tray;
    OwnWindowShowWatcher ownWindowWatcher(controller);
    app.installEventFilter(&ownWindowWatcher);
    tray.start();
    // A tray popup is not shown at launch, so "start at launch" is checked here once.
    tray.runLaunchAppearAction();

    // A second launch, a script or a window manager's key binding reaches us from here on.
    ControlAdaptor::Target target;
    target.handlers = controller->globalShortcutHandlers();
    // A second launch brings us forward as we are: hidden mode and every setting stay, and a
    // parked output window stays parked (show() only orders it in).
    target.activate = [&tray, outputWindowController] {
        if (outputWindowController) outputWindowController->show();
        tray.openPanel();
    };
    target.sessionState = &controller->sessionState();
    target.activeSource = &controller->activeSource();
    target.followMode = &settings->followMode();
    control->attach(std::move(target));

    watchedDisplay = display;
    qtMessageHandler = qInstallMessageHandler(onQtMessage);
    QTimer xWatch;
    if (xconn) {
        QObject::connect(&xWatch, &QTimer::timeout, &app, [xconn] {
            if (xconn->isBroken()) exitForLostXServer();
        });
        xWatch.start(500);
    }

    installSignalHandlers(&app);
    int status = app.exec();
    // No teardown: the settings are on disk after every change, and the windows go with the process.
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace panecast
