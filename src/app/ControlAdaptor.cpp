/*
 * Puts the session state, active source and follow mode on D-Bus, and passes incoming actions to
 * the application's handlers. Requests go through runOrKeep(), which runs them at once when a
 * target is attached and otherwise queues them until attach(). Changes of the published values
 * travel the other way: a subscription schedules one deferred comparison with the values last
 * announced, and only the differences are sent. The getters answer with defaults until there is a
 * target, so the object can be exported first.
 */
#include "app/ControlAdaptor.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "app/InstanceIdentity.h"
#include "model/ShortcutBinding.h"

namespace panecast {

// Writes the two strings in the order that operator>> reads them; change both together, since the
// order is the wire format (ss).
QDBusArgument& operator<<(QDBusArgument& argument, const ControlState& state) {
    argument.beginStructure();
    argument << state.name << state.statusMessage;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ControlState& state) {
    argument.beginStructure();
    argument >> state.name >> state.statusMessage;
    argument.endStructure();
    return argument;
}

std::string statusJson(const ControlState& state, const QString& activeSource, const QString& followMode) {
    nlohmann::ordered_json result = {
        {"state", {{"name", state.name.toStdString()}, {"statusMessage", state.statusMessage.toStdString()}}},
        {"activeSource", activeSource.isEmpty() ? nlohmann::json(nullptr) : nlohmann::json(activeSource.toStdString())},
        {"followMode", followMode.toStdString()},
    };
    // The indent of -1 keeps the output on one line, and the replace handler substitutes invalid
    // UTF-8 where dump() would otherwise throw.
    return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// QtDBus can only marshal State once its type is registered, so this happens before exportOn() can
// be called.
ControlAdaptor::ControlAdaptor(QObject* parent) : QObject(parent) { qDBusRegisterMetaType<ControlState>(); }

ControlAdaptor::~ControlAdaptor() = default;

bool ControlAdaptor::exportOn(QDBusConnection connection) {
    if (!connection.registerObject(QString::fromLatin1(kControlObjectPath), QString::fromLatin1(kControlInterfaceName),
                                   this, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties))
        return false;
    connection_ = connection;
    return true;
}

// The order matters. target_ is set first because the kept calls dereference it, and announced_ is
// filled before they run, so a change they cause differs from the baseline and is announced.
// dropFirst keeps the mere act of subscribing from scheduling a signal.
void ControlAdaptor::attach(Target target) {
    target_ = std::move(target);
    auto changed = [this](const auto&) { scheduleChangeSignal(); };
    if (target_->sessionState) subscriptions_.push_back(target_->sessionState->subscribe(changed, {.dropFirst = true}));
    if (target_->activeSource) subscriptions_.push_back(target_->activeSource->subscribe(changed, {.dropFirst = true}));
    if (target_->followMode) subscriptions_.push_back(target_->followMode->subscribe(changed, {.dropFirst = true}));
    announced_ = currentProperties();
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& fn : pending) fn();
}

// A kept closure must look up target_ when it runs and not when it is queued, as there is none at
// that time.
void ControlAdaptor::runOrKeep(std::function<void()> fn) {
    if (target_) {
        fn();
    } else {
        pending_.push_back(std::move(fn));
    }
}

void ControlAdaptor::activate() {
    runOrKeep([this] {
        if (target_->activate) target_->activate();
    });
}

void ControlAdaptor::Activate() { activate(); }

QString ControlAdaptor::unknownActionMessage(const QString& action) {
    return QStringLiteral("unknown action \"%1\": the actions are startStop, showPicker, showWindow and hideToggle")
        .arg(action);
}

bool ControlAdaptor::trigger(const QString& action) {
    const auto known = shortcutActionFromRawValue(action.toStdString());
    // An unknown name is refused here, before anything is queued, so the caller learns of it even
    // ahead of attach(). A known action without a handler still returns true and does nothing.
    if (!known) return false;
    // The handlers run one main-queue turn later, as a hot key's do, so a handler that opens a
    // window never runs inside the bus's dispatch and the caller gets its answer at once.
    const ShortcutAction which = *known;
    QTimer::singleShot(0, this, [this, which] {
        runOrKeep([this, which] {
            auto it = target_->handlers.find(which);
            if (it != target_->handlers.end() && it->second) it->second();
        });
    });
    return true;
}

// An error reply needs the D-Bus message being handled, hence the calledFromDBus() check for
// direct calls.
void ControlAdaptor::Trigger(const QString& action) {
    if (!trigger(action) && calledFromDBus())
        sendErrorReply(QString::fromLatin1(kUnknownActionError), unknownActionMessage(action));
}

ControlState ControlAdaptor::state() const {
    const CaptureSessionState s =
        target_ && target_->sessionState ? target_->sessionState->value() : CaptureSessionState::stopped();
    return {QString::fromStdString(s.description()), QString::fromStdString(s.statusMessage())};
}

QString ControlAdaptor::sourceText(const std::optional<CaptureSource>& source) {
    if (!source) return {};
    // The identifier is printed in decimal: window 0x400003 becomes "window:4194307".
    return QString::fromLatin1(source->isDisplay() ? "display:%1" : "window:%1").arg(source->identifier());
}

QString ControlAdaptor::activeSource() const {
    return target_ && target_->activeSource ? sourceText(target_->activeSource->value()) : QString();
}

QString ControlAdaptor::followMode() const {
    const panecast::FollowMode mode = target_ && target_->followMode ? target_->followMode->value() : FollowMode::mouse;
    return QString::fromStdString(std::string(rawValue(mode)));
}

QVariantMap ControlAdaptor::currentProperties() const {
    return {{QStringLiteral("State"), QVariant::fromValue(state())},
            {QStringLiteral("ActiveSource"), activeSource()},
            {QStringLiteral("FollowMode"), followMode()}};
}

// A published value announces a change before it stores it, and one action often changes
// several: the signal goes out one turn later with the values as they then are.
void ControlAdaptor::scheduleChangeSignal() {
    if (changeScheduled_) return;
    changeScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before emitting, so that a change arriving during emitChanges() schedules a turn
        // of its own.
        changeScheduled_ = false;
        emitChanges();
    });
}

void ControlAdaptor::emitChanges() {
    const QVariantMap now = currentProperties();
    QVariantMap changed;
    for (auto it = now.begin(); it != now.end(); ++it) {
        const QVariant before = announced_.value(it.key());
        // State is unpacked so that ControlState's own operator== decides. A value that changes
        // and returns within one turn compares equal and is not sent.
        const bool same = it.key() == QLatin1String("State")
                              ? before.value<ControlState>() == it.value().value<ControlState>()
                              : before == it.value();
        if (!same) changed.insert(it.key(), it.value());
    }
    announced_ = now;
    if (changed.isEmpty() || !connection_) return;
    QDBusMessage signal =
        QDBusMessage::createSignal(QString::fromLatin1(kControlObjectPath),
                                   QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
    // The arguments of PropertiesChanged are the interface, the new values and the invalidated
    // names; that last list is empty because each changed value is sent along.
    signal << QString::fromLatin1(kControlInterfaceName) << changed << QStringList();
    connection_->send(signal);
}

}  // namespace panecast
