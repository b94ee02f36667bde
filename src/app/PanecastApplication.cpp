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
#include "app/SessionComposition.h"
#include "app/SingleInstance.h"
#include "app/WaylandBackend.h"
#include "capture/OutputWindowController.h"
#include "model/AppSettings.h"
#include "session/AppController.h"
#include "session/PermissionGuard.h"
#include "shortcuts/DesktopHeldHotKeyRegistrar.h"
#include "shortcuts/GlobalShortcuts.h"
#include "support/Log.h"
#include "support/StableNumber.h"
#include "ui/OutputWindow.h"
#include "ui/PermissionAlertDialog.h"
#include "ui/ScreenPixels.h"
#include "ui/ScrollAreaAccessible.h"
#include "ui/SettingsView.h"
#include "ui/SettingsWindow.h"
#include "ui/MenuBarPanel.h"
#include "ui/TrayController.h"
#include "ui/SourcePickerWindowController.h"
#include "x11/X11CaptureService.h"
#include "x11/X11FramePresenter.h"
#include "x11/X11HotKeyRegistrar.h"
#include "x11/X11WindowServer.h"
#include "x11/X11NativeWindowOperations.h"
#include "x11/X11Workspace.h"
#include "x11/XConnection.h"
#include "wayland/DesktopBackendChoice.h"
#include "wayland/ScreenCastMonitors.h"
#include "wayland/WaylandNativeWindowOperations.h"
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

#ifdef PANECAST_HAVE_WAYLAND
// The portal's window chooser, then the lists again with what the user granted.
Task<void> grantWindows(std::shared_ptr<wayland::ScreenCastSession> session, std::weak_ptr<AppController> weak) {
    Status granted = co_await session->requestWindows();
    if (!granted.ok()) co_return;
    if (auto controller = weak.lock()) co_await controller->refreshAvailableSources();
}
#endif

// Claims the one instance of this session. An exit status where the launch ends here: 0 when
// another Panecast runs (it was told to come forward), 1 when the claim failed.
std::optional<int> claimSingleInstance(SingleInstance& instance, ControlAdaptor& control) {
    switch (instance.claim(control, std::cerr)) {
        case SingleInstance::Claim::ours: return std::nullopt;
        case SingleInstance::Claim::anotherRuns: return 0;
        case SingleInstance::Claim::failed: return 1;
    }
    return 1;
}

// The desktop the session runs on, with what differs between the backends.
struct OpenedDesktop {
    Desktop desktop;
    std::shared_ptr<XConnection> xconn;  // X11 only
    std::optional<WaylandBackend> wayland;
    // The hot keys as the desktop holds them for us (Wayland), where it can.
    std::shared_ptr<DesktopShortcuts> desktopShortcuts;
    // The registry over the desktop's registrar; absent where there is none.
    std::shared_ptr<GlobalShortcuts> globalShortcuts;
    ScreenRecordingPermissionAccess permissionAccess;
    DesktopLimits limits;
    // The X server draws the frames into the output window; a Wayland compositor is not asked to.
    FramePresenterFactory presenters;
    // What Qt cannot do with our windows, as far as the desktop lets a client do it at all.
    std::shared_ptr<NativeWindowOperations> windowOperations;
    // The desktop's own chooser of windows to grant, for the picker (Wayland).
    SourcePickerWindowController::RequestWindows requestWindows;
};

// Absent, after saying why in one line, where the session's portal offers no screen casts.
std::optional<OpenedDesktop> openWaylandDesktop(std::shared_ptr<DefaultsStore> store, AppSettings& settings) {
    std::string refusal;
    auto backend = makeWaylandBackend(store, refusal);
    if (!backend) {
        std::fprintf(stderr, "%s\n", refusal.c_str());
        return std::nullopt;
    }
    OpenedDesktop d;
    d.desktop = backend->desktop;
    d.windowOperations = std::make_shared<wayland::WaylandNativeWindowOperations>();
    d.permissionAccess = backend->permissionAccess;
    // What the session does not let us do (a GlobalShortcuts portal, if any, is found below).
    d.limits = wayland::gnomeLimits(false);
    // Hidden mode cannot be had here; a setting left from an X11 session would keep the panel
    // offering a way back from a state that never came.
    settings.setHideOutputWindow(false);
    // No grabbing of keys here: the desktop holds them for us (its GlobalShortcuts portal, else
    // GNOME's own custom shortcuts), with the user's consent. The toggle of a hidden mode that
    // cannot exist is not offered. Without either, the registry's default refuses every install.
    std::vector<ShortcutAction> offered;
    for (auto action : allShortcutActions)
        if (action != ShortcutAction::hideToggle || !d.limits.hiddenMode) offered.push_back(action);
    d.desktopShortcuts = makeDesktopShortcuts(std::move(offered), store);
    if (d.desktopShortcuts) d.globalShortcuts = GlobalShortcuts::create(std::make_shared<DesktopHeldHotKeyRegistrar>());
    if (d.desktopShortcuts && d.desktopShortcuts->kind() == DesktopShortcuts::Kind::portal)
        d.limits = wayland::gnomeLimits(true);
#ifdef PANECAST_HAVE_WAYLAND
    d.requestWindows = [session = backend->session] { return session->requestWindows(); };
#endif
    d.wayland = std::move(backend);
    return d;
}

// Absent, after saying why in one line, where the X server cannot be reached.
std::optional<OpenedDesktop> openX11Desktop(const std::string& display) {
    auto connection = XConnection::open();
    if (!connection) {
        std::fprintf(stderr, "panecast: cannot connect to the X server (%s): %s\n", display.c_str(),
                     connection.error().message.c_str());
        return std::nullopt;
    }
    OpenedDesktop d;
    d.xconn = *connection;
    auto windowServer = std::make_shared<X11WindowServer>(d.xconn);
    d.desktop = Desktop{windowServer, std::make_shared<X11Workspace>(windowServer),
                        std::make_shared<X11CaptureService>(windowServer, display)};
    d.globalShortcuts = GlobalShortcuts::create(X11HotKeyRegistrar::create(d.xconn));
    d.permissionAccess = ScreenRecordingPermissionAccess::live();
    d.presenters = X11FramePresenter::factory();
    d.windowOperations = std::make_shared<X11NativeWindowOperations>();
    return d;
}

// Which actions' keys really reach us, for the buttons that show them: the keys grabbed on X11,
// or those the desktop binds for us.
SubscriptionBag watchActiveHotKeys(const OpenedDesktop& d, const std::shared_ptr<GlobalShortcuts>& globalShortcuts,
                                   AppController& controller, AppSettings& settings,
                                   Published<ShortcutActionSet>& activeHotKeys) {
    SubscriptionBag watches;
    if (const auto& desktopShortcuts = d.desktopShortcuts) {
        desktopShortcuts->setDelivery([handlers = controller.globalShortcutHandlers()](ShortcutAction action) {
            if (auto h = handlers.find(action); h != handlers.end() && h->second) h->second();
        });
        // The desktop follows every set the coordinator took (never a refused one).
        desktopShortcuts->setBindings(settings.shortcutBindings().value());
        watches.push_back(settings.shortcutBindings().subscribe(
            [desktopShortcuts](const ShortcutBindings& bindings) {
                if (isApplicableBindingSet(bindings)) desktopShortcuts->setBindings(bindings);
            },
            SubscribeOptions{.removeDuplicates = true, .dropFirst = true}));
        watches.push_back(desktopShortcuts->states().subscribe([&activeHotKeys](const DesktopShortcuts::States& s) {
            activeHotKeys.set(DesktopShortcuts::activeActions(s));
        }));
    } else if (!d.wayland) {
        watches.push_back(globalShortcuts->registeredActions().subscribe(
            [&activeHotKeys](const ShortcutActionSet& actions) { activeHotKeys.set(actions); }));
    }
    return watches;
}

// Where the panel may open on a screen (X11: the struts' work area), and on Wayland whether the
// output window stands on the display it shows, for the tray.
void addDesktopPlacement(TrayController::Options& options, const OpenedDesktop& d,
                         std::shared_ptr<AppController> controller, std::shared_ptr<SessionViews> views) {
    if (!d.wayland) {
        options.workArea = [windowServer = d.desktop.windowServer](const QScreen* screen) -> std::optional<QRect> {
            namespace Pixels = ScreenPixels;
            const Rect frame = Pixels::screenSpaceFromNative(Pixels::nativeScreenRect(screen));
            for (const Screen& s : windowServer->screens())
                if (s.frame == frame) return Pixels::toLogical(Pixels::nativeFromScreenSpace(s.visibleFrame), screen);
            return std::nullopt;
        };
        return;
    }
    // Qt knows which screen a Wayland window is on, never where on it.
    options.outputWindowOnSharedDisplay = [views, controller] {
        const auto active = controller->activeSource().value();
        const auto& window = views->outputWindow;
        if (!window || !window->isVisible() || !active || !active->isDisplay()) return false;
        const QScreen* screen = window->screen();
        return screen && stableNumber(screen->name().toStdString()) == active->identifier();
    };
    options.observeOutputWindowPlacement = [views](std::function<void()> changed) {
        auto* timer = new QTimer();
        auto last = std::make_shared<const QScreen*>(nullptr);
        QObject::connect(timer, &QTimer::timeout, timer, [views, changed, last] {
            const QScreen* now = views->outputWindow ? views->outputWindow->screen() : nullptr;
            if (now != *last) {
                *last = now;
                changed();
            }
        });
        timer->start(500);
        return Subscription([timer] { timer->deleteLater(); });
    };
#ifdef PANECAST_HAVE_WAYLAND
    options.requestWindows = [session = d.wayland->session, weak = std::weak_ptr<AppController>(controller)] {
        spawn(grantWindows(session, weak));
    };
#endif
}

// From here on a second launch, a script or a window manager's key binding reaches us.
void attachHandOver(ControlAdaptor& control, AppController& controller, AppSettings& settings, TrayController& tray,
                    std::shared_ptr<SessionViews> views, const DesktopLimits& limits) {
    ControlAdaptor::Target target;
    target.handlers = controller.globalShortcutHandlers();
    // Where the window cannot be parked, the toggle would only turn on a hiding that never comes.
    if (limits.hiddenMode) target.handlers.erase(ShortcutAction::hideToggle);
    // A second launch brings us forward as we are: hidden mode and every setting stay, and a
    // parked output window stays parked (show() only orders it in).
    target.activate = [&tray, views] {
        if (views->outputWindowController) views->outputWindowController->show();
        tray.openPanel();
    };
    target.sessionState = &controller.sessionState();
    target.activeSource = &controller.activeSource();
    target.followMode = &settings.followMode();
    control.attach(std::move(target));
}

}  // namespace

int PanecastApplication::run(int argc, char** argv) {
    QApplication::setApplicationName(QStringLiteral("panecast"));
    QApplication::setApplicationVersion(QStringLiteral(PANECAST_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("panecast"));
    QApplication app(argc, argv);
    ScrollAreaAccessible::install();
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
    if (auto status = claimSingleInstance(instance, *control)) return *status;

    auto store = std::make_shared<QSettingsDefaultsStore>();
    auto settings = std::make_shared<AppSettings>(store);
    AppSettings::setShared(settings);

    std::optional<OpenedDesktop> opened = onWayland ? openWaylandDesktop(store, *settings) : openX11Desktop(display);
    if (!opened) return onWayland ? kExitNotX11 : 1;
    const OpenedDesktop& d = *opened;

    PermissionGuard::shared()->setAlertRunner(&runPermissionAlert);
    // The controller and the settings window work with this one registry: the desktop's, else
    // (no registrar on this desktop) one whose hot keys are unavailable.
    if (d.globalShortcuts) GlobalShortcuts::setShared(d.globalShortcuts);
    const std::shared_ptr<GlobalShortcuts> globalShortcuts = GlobalShortcuts::shared();

    auto [services, views] =
        composeSessionServices(d.desktop, d.presenters, d.windowOperations, !onWayland, d.requestWindows);
    services.globalShortcuts = globalShortcuts;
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
    ControllerDependencies dependencies;
    dependencies.permissionAccess = d.permissionAccess;
    auto controller = AppController::create(settings, std::move(dependencies), std::move(services));
    // What the controller wrote while it was set up restated what the settings had read.
    store->markLaunchFinished();
    // The share a call held ends with a window another program destroyed: the session stops
    // rather than claim to run with nothing to show, and the next show or start makes a new one.
    if (views->outputWindowController) {
        views->outputWindowController->setWindowLostHandler([weak = std::weak_ptr<AppController>(controller)] {
            if (auto c = weak.lock(); c && c->sessionState().value().isLive()) c->stop();
        });
    }
    auto trace = DiagnosticsTrace::startIfRequested(controller);

    Published<ShortcutActionSet> activeHotKeys;
    SubscriptionBag hotKeyWatches = watchActiveHotKeys(d, globalShortcuts, *controller, *settings, activeHotKeys);

    // The tray icon with its panel and command menu, and the settings window they open.
    TrayController::Options trayOptions;
    trayOptions.openSettings = [&settingsWindow, settings, globalShortcuts, limits = d.limits,
                                desktopShortcuts = d.desktopShortcuts, windowOperations = d.windowOperations] {
        if (!settingsWindow) {
            settingsWindow = std::make_unique<ui::SettingsWindow>(*settings, globalShortcuts);
            settingsWindow->view()->setDesktopLimits(limits);
            if (desktopShortcuts) settingsWindow->view()->setDesktopShortcuts(desktopShortcuts);
            settingsWindow->view()->setWindowOperations(windowOperations);
            windowOperations->floatAboveTiled(static_cast<NativeWindowOperations::Window>(settingsWindow->winId()));
        }
        settingsWindow->present();
    };
    // exit(), not quit(): quit() first asks every window to close, and the output window refuses
    // (closing it only hides it), which would cancel the quit while sharing.
    trayOptions.quit = [] { QCoreApplication::exit(0); };
    trayOptions.limits = d.limits;
    trayOptions.activeHotKeys = &activeHotKeys;
    addDesktopPlacement(trayOptions, d, controller, views);
    TrayController tray(settings, controller, std::move(trayOptions));
    trayController = &tray;
    OwnWindowShowWatcher ownWindowWatcher(controller);
    app.installEventFilter(&ownWindowWatcher);
    tray.start();
    // A tray popup is not shown at launch, so "start at launch" is checked here once.
    tray.runLaunchAppearAction();

    attachHandOver(*control, *controller, *settings, tray, views, d.limits);

    watchedDisplay = display;
    qtMessageHandler = qInstallMessageHandler(onQtMessage);
    QTimer xWatch;
    if (d.xconn) {
        QObject::connect(&xWatch, &QTimer::timeout, &app, [xconn = d.xconn] {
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
