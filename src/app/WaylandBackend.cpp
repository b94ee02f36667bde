/*
 * Assembles the desktop services of a Wayland session around one shared ScreenCastSession and
 * chooses what will hold the hot keys. The portal is probed first, and the window server,
 * workspace and capture service are then built over the same session. Without
 * PANECAST_HAVE_WAYLAND the same functions exist as stubs that refuse or return null, so callers
 * need no conditional of their own.
 */
#include "app/WaylandBackend.h"

#ifdef PANECAST_HAVE_WAYLAND
#include <QCoreApplication>

#include "wayland/GlobalShortcutsPortal.h"
#include "wayland/GnomeCustomShortcuts.h"
#include "wayland/ScreenCastPortal.h"
#include "wayland/ScreenCastSession.h"
#include "wayland/WaylandCaptureService.h"
#include "wayland/WaylandDesktop.h"
#endif
#include "wayland/WaylandTexts.h"

namespace panecast {

std::optional<std::string> waylandPermissionGuidance(ScreenRecordingPermission permission) {
    if (permission == ScreenRecordingPermission::denied)
        return wayland::texts::displayChooserCancelledGuidance;
    return std::nullopt;
}

#ifdef PANECAST_HAVE_WAYLAND

bool haveWaylandBackend() { return true; }

std::optional<WaylandBackend> makeWaylandBackend(std::shared_ptr<DefaultsStore> store, std::string& refusal) {
    auto capabilities = wayland::ScreenCastPortal::probe();
    // The refusal text is written only when the result is absent; on success the caller's string
    // is left untouched.
    if (!capabilities) {
        refusal = "panecast: Panecast needs an X11 session or the ScreenCast portal; this Wayland session has no "
                  "ScreenCast portal (install xdg-desktop-portal for your desktop, or log in with an X11 session)";
        return std::nullopt;
    }
    WaylandBackend b;
    b.session = std::make_shared<wayland::ScreenCastSession>(std::move(store), *capabilities,
                                                             &wayland::toolkitScreenAreas);
    b.desktop.windowServer = std::make_shared<wayland::WaylandWindowServer>(b.session);
    b.desktop.workspace = std::make_shared<wayland::WaylandWorkspace>(b.session);
    b.desktop.captureService = std::make_shared<wayland::WaylandCaptureService>(b.session);
    // Held weakly so that the permission callbacks do not keep the portal session alive after its
    // owners let go.
    std::weak_ptr<wayland::ScreenCastSession> weak = b.session;
    b.permissionAccess = ScreenRecordingPermissionAccess{
        // Starting (or retrying) is the user's consent to be asked through the chooser; the
        // answer comes with the sources the start lists.
        .ensure =
            [weak] {
                if (auto s = weak.lock()) s->allowAsking();
                // Granted is returned before the user has chosen anything; a cancelled chooser
                // shows up later, through the current callback.
                return ScreenRecordingPermission::granted;
            },
        .current =
            [weak] {
                auto s = weak.lock();
                // With the session gone the condition is false, so the answer is granted, not
                // denied.
                return s && s->isRefused() ? ScreenRecordingPermission::denied : ScreenRecordingPermission::granted;
            },
        // The panel says what to do; there is no settings page to open.
        .presentAlert = {},
        .openPreferences = {},
        .guidance = &waylandPermissionGuidance,
    };
    return b;
}

std::shared_ptr<DesktopShortcuts> makeDesktopShortcuts(std::vector<ShortcutAction> offered,
                                                       std::shared_ptr<DefaultsStore> store) {
    // The offered actions are not moved here because the GNOME fallback below still needs them;
    // the store has no later use.
    if (auto portal = wayland::GlobalShortcutsPortal::create(QDBusConnection::sessionBus(), offered, std::move(store)))
        return portal;
    // Elsewhere GNOME's settings may be installed but nothing runs them.
    const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'));
    // The variable is a colon-separated list: "ubuntu:GNOME" splits into two entries and matches,
    // while an unset variable yields no match and so no shortcuts.
    if (!desktops.contains(QStringLiteral("GNOME"), Qt::CaseInsensitive)) return nullptr;
    // Our own path as the kernel has it, never from the command line or the environment.
    const std::string executable = QCoreApplication::applicationFilePath().toStdString();
    // The desktop runs this path later, outside this process and its working directory, so only an
    // absolute path will do.
    if (executable.empty() || executable.front() != '/') return nullptr;
    return wayland::GnomeCustomShortcuts::create(executable, std::move(offered));
}

#else

bool haveWaylandBackend() { return false; }

std::shared_ptr<DesktopShortcuts> makeDesktopShortcuts(std::vector<ShortcutAction>, std::shared_ptr<DefaultsStore>) {
    return nullptr;
}

std::optional<WaylandBackend> makeWaylandBackend(std::shared_ptr<DefaultsStore>, std::string& refusal) {
    refusal = "panecast: Panecast needs an X11 session; this is a Wayland session and this build has no Wayland "
              "support (log in with an X11 session)";
    return std::nullopt;
}

#endif

}  // namespace panecast
