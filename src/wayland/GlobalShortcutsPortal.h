#pragma once
// GlobalShortcutsPortal: the shortcuts bound through org.freedesktop.portal.GlobalShortcuts
// (KDE, newer GNOME). With the user's consent a session is created and our actions are bound
// with the recorded keys as the preferred triggers; the desktop confirms (often in a dialog of
// its own) and may bind other keys. Presses arrive as Activated signals, believed only from the
// portal's unique name for our session, and reach the action one main-queue turn later. Main
// thread only.

#include <QDBusConnection>
#include <QString>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/DefaultsStore.h"
#include "shortcuts/DesktopShortcuts.h"
#include "support/PlatformError.h"

namespace panecast::wayland {

class PortalSignalWatcher;

// Whether the user let the portal bind our shortcuts (true until they take it back).
inline constexpr const char* kGlobalShortcutsBoundKey = "panecast.globalShortcutsBound";

class GlobalShortcutsPortal final : public DesktopShortcuts {
public:
    // Absent when the bus has no portal with the GlobalShortcuts interface. `store` keeps the
    // user's consent (kGlobalShortcutsBoundKey), so a later start binds again without being asked;
    // the first setBindings() does it.
    static std::shared_ptr<GlobalShortcutsPortal> create(QDBusConnection bus, std::vector<ShortcutAction> offered,
                                                         std::shared_ptr<DefaultsStore> store);

    void setDelivery(std::function<void(ShortcutAction)> delivery) override { delivery_ = std::move(delivery); }

    Kind kind() const override { return Kind::portal; }
    std::vector<std::string> offerLines() const override;

    void setBindings(const ShortcutBindings& bindings) override;
    void add() override;
    void remove() override;
    void refresh() override {}

    GlobalShortcutsPortal(QDBusConnection bus, QString owner, std::vector<ShortcutAction> offered,
                          std::shared_ptr<DefaultsStore> store);  // use create()
    ~GlobalShortcutsPortal() override;

private:
    void bind();
    void bound(const QVariantMap& results);
    void closeSession();
    void fail(const PlatformError& error);
    void onSignal(const QDBusMessage& message);
    void publish(const std::set<ShortcutAction>& bound);
    void remember(bool consent);

    QDBusConnection bus_;
    QString owner_;
    std::vector<ShortcutAction> offered_;
    std::shared_ptr<DefaultsStore> store_;
    bool renewConsent_ = false;
    ShortcutBindings bindings_;
    QString session_;
    std::uint64_t serial_ = 0;
    // Each add is a generation: the answer of an older one that comes late is dropped.
    std::uint64_t generation_ = 0;
    std::function<void(ShortcutAction)> delivery_;
    std::unique_ptr<PortalSignalWatcher> watcher_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace panecast::wayland
