#pragma once
// The running application on the session bus: object /com/fernquay/panecast with the interface
// com.fernquay.panecast.Control, so a second launch, `panecast --action`, a script or a window
// manager's own key binding can drive it.
//
//   Trigger(s action)   startStop, showPicker, showWindow or hideToggle: the global shortcuts'
//                       handlers; any other name is the error com.fernquay.panecast.Error.UnknownAction
//   Activate()          what a second launch asks for: the panel forward, the output window
//                       shown; no setting changes
//   State (ss)          the session state's name ("running") and its status text ("稼働中")
//   ActiveSource (s)    "display:N", "window:N" or empty
//   FollowMode (s)      "mouse", "focusedApp" or "manual"
//
// Changes of the properties are announced with org.freedesktop.DBus.Properties.PropertiesChanged.
// The object is exported before the application is built, so that a launch racing this one
// always finds it; calls that arrive before attach() are kept and run then. Main thread only.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/CaptureSource.h"
#include "model/FollowMode.h"
#include "session/CaptureSessionState.h"
#include "session/SessionServices.h"
#include "support/Published.h"
#include "support/Subscription.h"

namespace panecast {

struct ControlState {
    QString name;
    QString statusMessage;
    friend bool operator==(const ControlState&, const ControlState&) = default;
};

QDBusArgument& operator<<(QDBusArgument& argument, const ControlState& state);
// What `panecast --status` prints: {"state":{"name":..,"statusMessage":..},"activeSource":..|null,"followMode":..}.
std::string statusJson(const ControlState& state, const QString& activeSource, const QString& followMode);
const QDBusArgument& operator>>(const QDBusArgument& argument, ControlState& state);

}  // namespace panecast

Q_DECLARE_METATYPE(panecast::ControlState)

namespace panecast {

class ControlAdaptor final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.fernquay.panecast.Control")
    Q_PROPERTY(panecast::ControlState State READ state)
    Q_PROPERTY(QString ActiveSource READ activeSource)
    Q_PROPERTY(QString FollowMode READ followMode)

public:
    // What the object drives and reports; the published values outlive the adaptor.
    struct Target {
        GlobalShortcutHandlers handlers;
        std::function<void()> activate;
        const Published<CaptureSessionState>* sessionState = nullptr;
        const Published<std::optional<CaptureSource>>* activeSource = nullptr;
        const Published<panecast::FollowMode>* followMode = nullptr;
    };

    explicit ControlAdaptor(QObject* parent = nullptr);
    ~ControlAdaptor() override;

    // Puts the object on `connection` at /com/fernquay/panecast; false when that fails.
    bool exportOn(QDBusConnection connection);
    // Connects the object to the application; the calls kept until now run in their order.
    void attach(Target target);
    // What Activate() does; also for a second launch that reaches us without a bus.
    void activate();
    // What Trigger() does; false, with nothing run, for a name that is not an action.
    bool trigger(const QString& action);
    // The text of the UnknownAction error.
    static QString unknownActionMessage(const QString& action);

    ControlState state() const;
    QString activeSource() const;
    QString followMode() const;
    std::string statusJson() const { return panecast::statusJson(state(), activeSource(), followMode()); }

    // "display:N", "window:N" or empty.
    static QString sourceText(const std::optional<CaptureSource>& source);

public Q_SLOTS:
    void Trigger(const QString& action);
    void Activate();

private:
    void runOrKeep(std::function<void()> fn);
    void scheduleChangeSignal();
    void emitChanges();
    QVariantMap currentProperties() const;

    std::optional<Target> target_;
    std::vector<std::function<void()>> pending_;
    std::optional<QDBusConnection> connection_;
    std::vector<Subscription> subscriptions_;
    QVariantMap announced_;
    bool changeScheduled_ = false;
};

}  // namespace panecast
