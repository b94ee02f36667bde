/*
 * Binds the application's shortcuts through the GlobalShortcuts portal on D-Bus and turns the
 * portal's signals into calls of the delivery function. create() first probes the portal. add()
 * then opens a session, its answer leads to bind(), and that answer ends in bound() or fail(). The
 * session handle decides which signals count, and the generation number decides which late answers
 * are dropped. Each outcome is published as per-action states plus the added flag and the last
 * error, while the stored consent lets the next start bind again.
 */
#include "wayland/GlobalShortcutsPortal.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QTimer>

#include <utility>

#include "shortcuts/ShortcutStatus.h"
#include "support/Log.h"
#include "wayland/GnomeShortcutRules.h"
#include "wayland/PortalCall.h"
#include "wayland/PortalRequest.h"
#include "wayland/WaylandTexts.h"

namespace panecast::wayland {

namespace {

constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

// One shortcut as BindShortcuts takes it and its Response gives it: (sa{sv}).
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

// The order of the two fields gives the D-Bus signature (sa{sv}). Without beginStructure() and
// endStructure() they would go out as two loose arguments instead of one structure.
QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

// Reads the fields in the order the writer above puts them; the two must change together.
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

}  // namespace

}  // namespace panecast::wayland

// The macro has to stand at global scope, which is why the namespace is closed above and opened
// again below. QVariant::fromValue() on the shortcuts depends on it.
Q_DECLARE_METATYPE(panecast::wayland::PortalShortcut)

namespace panecast::wayland {

namespace {

// The actions among `offered` that a list of shortcuts names (ids are our actions' raw names;
// anything else is not ours).
std::set<ShortcutAction> actionsIn(const QVariant& value, const std::vector<ShortcutAction>& offered) {
    std::set<ShortcutAction> actions;
    // A reply without the list yields an invalid QVariant, which ends here as an empty set, so
    // none of the actions counts as bound.
    if (!value.canConvert<QDBusArgument>()) return actions;
    QList<PortalShortcut> shortcuts;
    value.value<QDBusArgument>() >> shortcuts;
    for (const auto& s : shortcuts) {
        auto action = shortcutActionFromRawValue(s.id.toStdString());
        // An id that names a real action we did not offer is dropped too, so the published states
        // cannot show it as registered.
        if (action && std::find(offered.begin(), offered.end(), *action) != offered.end()) actions.insert(*action);
    }
    return actions;
}

}  // namespace

std::shared_ptr<GlobalShortcutsPortal> GlobalShortcutsPortal::create(QDBusConnection bus,
                                                                     std::vector<ShortcutAction> offered,
                                                                     std::shared_ptr<DefaultsStore> store) {
    if (!bus.isConnected()) return nullptr;
    // Both the structure and its list must be registered before bind() sends them, since Qt D-Bus
    // cannot marshal a custom type it does not know.
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
    const QString owner = portalOwner(bus);
    if (owner.isEmpty()) return nullptr;
    QDBusMessage call = QDBusMessage::createMethodCall(owner, QString::fromLatin1(kPortalPath),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << QString::fromLatin1(kInterface) << QStringLiteral("version");
    // Blocks the caller for up to five seconds. The version number itself is not looked at: a
    // normal reply proves that the interface exists, and an error or a timeout gives a null
    // result.
    QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage) return nullptr;
    return std::make_shared<GlobalShortcutsPortal>(std::move(bus), owner, std::move(offered), std::move(store));
}

GlobalShortcutsPortal::GlobalShortcutsPortal(QDBusConnection bus, QString owner, std::vector<ShortcutAction> offered,
                                             std::shared_ptr<DefaultsStore> store)
    : bus_(std::move(bus)),
      owner_(std::move(owner)),
      offered_(std::move(offered)),
      store_(std::move(store)),
      bindings_(defaultShortcutBindings()) {
    // Only noted here; the first setBindings() acts on it, once the recorded keys are known.
    // Without a store there is no earlier consent.
    renewConsent_ = store_ && store_->boolean(kGlobalShortcutsBoundKey).value_or(false);
    publish({});
    watcher_ = std::make_unique<PortalSignalWatcher>([this](const QDBusMessage& m) { onSignal(m); });
    // Subscribed on the portal's unique name: a signal sent by anyone else is not delivered,
    // and onSignal() checks the sender and our session again.
    for (const char* name : {"Activated", "ShortcutsChanged"})
        bus_.connect(owner_, QString::fromLatin1(kPortalPath), QString::fromLatin1(kInterface), QString::fromLatin1(name),
                     watcher_.get(), SLOT(onSignal(QDBusMessage)));
    // The path is left open because the session's object path is not known until CreateSession
    // answers. onSignal() compares it with session_ instead.
    bus_.connect(owner_, QString(), QString::fromLatin1(kSessionInterface), QStringLiteral("Closed"), watcher_.get(),
                 SLOT(onSignal(QDBusMessage)));
}

// Answers and queued presses hold alive_ only weakly, so once the object is gone they find it
// expired and return before touching any member.
GlobalShortcutsPortal::~GlobalShortcutsPortal() {
    *alive_ = false;
    closeSession();
}

// Shows the recorded keys, which may differ from those the desktop really bound. An offered action
// without a binding gets no line.
std::vector<std::string> GlobalShortcutsPortal::offerLines() const {
    std::vector<std::string> lines;
    for (auto action : offered_)
        if (auto b = bindings_.find(action); b != bindings_.end())
            lines.push_back(texts::withDetail(shortcutActionName(action), b->second.display()));
    return lines;
}

// The first pass gives every action an entry and the second overwrites the offered ones.
// onSignal() looks actions up with at(), which throws on a missing entry, so the map must stay
// complete.
void GlobalShortcutsPortal::publish(const std::set<ShortcutAction>& bound) {
    States states;
    for (auto action : allShortcutActions) states[action] = State::notOffered;
    for (auto action : offered_) states[action] = bound.count(action) ? State::registered : State::notAdded;
    states_.set(states);
}

void GlobalShortcutsPortal::remember(bool consent) {
    // An absent value differs from both true and false, so the first answer is written even when
    // it is a no.
    if (store_ && store_->boolean(kGlobalShortcutsBoundKey) != consent) store_->setBoolean(kGlobalShortcutsBoundKey, consent);
}

void GlobalShortcutsPortal::setBindings(const ShortcutBindings& bindings) {
    // The flag is taken once, so only the first call renews. That call must pass the equality test
    // below even with unchanged keys: with stored consent and default bindings, the first call
    // binds, and a second identical one returns early.
    const bool renew = std::exchange(renewConsent_, false);
    if (bindings == bindings_ && !renew) return;
    bindings_ = bindings;
    // Consent given at an earlier start stands: bind as then (the portal knows us by now).
    if (renew) return add();
    // The desktop takes new preferred keys only with a new binding of the whole set.
    if (added_.value()) add();
}

void GlobalShortcutsPortal::add() {
    closeSession();
    // If add() runs twice in a row, the first request carries generation 1 and the second 2. When
    // the answer to 1 arrives, it no longer matches and is ignored.
    const std::uint64_t generation = ++generation_;
    std::weak_ptr<bool> alive = alive_;
    QVariantMap options;
    // The serial number advances for the token and again for the request, so the two never share
    // one: on a new object the token uses 1, CreateSession 2 and BindShortcuts 3.
    options.insert(QStringLiteral("session_handle_token"), QString::fromStdString(freshHandleToken(++serial_)));
    callPortalRequest(bus_, owner_, QString::fromLatin1(kInterface), QStringLiteral("CreateSession"), {}, options,
                      ++serial_, [this, alive, generation](Result<QVariantMap> r) {
                          // The alive test has to come first, because reading generation_ already
                          // goes through this.
                          if (alive.expired() || generation != generation_) return;
                          if (!r) return fail(r.error());
                          session_ = sessionHandleOf(r.value());
                          // Reported as a failure, not a cancellation, so fail() leaves the stored
                          // consent alone.
                          if (session_.isEmpty()) return fail(portalError(PortalError::failed, "no session handle"));
                          bind();
                      });
}

// Needs session_ to be set, so it runs only from the CreateSession answer.
void GlobalShortcutsPortal::bind() {
    QList<PortalShortcut> shortcuts;
    for (auto action : offered_) {
        // The raw value serves as the id, which actionsIn() and onSignal() map back to the action.
        PortalShortcut s{QString::fromUtf8(rawValue(action).data(), qsizetype(rawValue(action).size())), {}};
        s.properties.insert(QStringLiteral("description"), QString::fromUtf8(shortcutActionName(action).data(),
                                                                           qsizetype(shortcutActionName(action).size())));
        // A key that has no binding or no trigger name leaves out only the preferred trigger; the
        // action itself is still sent for binding.
        if (auto b = bindings_.find(action); b != bindings_.end())
            if (auto trigger = portalTrigger(b->second))
                s.properties.insert(QStringLiteral("preferred_trigger"), QString::fromStdString(*trigger));
        shortcuts.push_back(s);
    }
    // Copied without being raised, since this request belongs to the add() that opened the
    // session.
    const std::uint64_t generation = generation_;
    std::weak_ptr<bool> alive = alive_;
    callPortalRequest(bus_, owner_, QString::fromLatin1(kInterface), QStringLiteral("BindShortcuts"),
                      {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(shortcuts), QString()}, {},
                      ++serial_, [this, alive, generation](Result<QVariantMap> r) {
                          if (alive.expired() || generation != generation_) return;
                          if (!r) return fail(r.error());
                          bound(r.value());
                      });
}

void GlobalShortcutsPortal::bound(const QVariantMap& results) {
    lastError_.set(std::string());
    // The states follow the portal's list and not our request, so an action it left out becomes
    // notAdded while added_ is still true.
    publish(actionsIn(results.value(QStringLiteral("shortcuts")), offered_));
    added_.set(true);
    remember(true);
}

void GlobalShortcutsPortal::fail(const PlatformError& error) {
    logPlain(str("[panecast] GlobalShortcuts portal: ", error.message));
    closeSession();
    // The code means something only within its domain, so both are compared.
    const bool cancelled = error.domain == kPortalErrorDomain && error.code == std::int64_t(PortalError::cancelled);
    lastError_.set(cancelled ? texts::portalShortcutsCancelled : texts::portalShortcutsRefused);
    publish({});
    added_.set(false);
    // A refusal takes the earlier consent back; a portal that failed leaves it for the next start.
    if (cancelled) remember(false);
}

void GlobalShortcutsPortal::remove() {
    // Outdates a request still on its way, whose success would otherwise set added_ and the
    // consent again after the removal.
    ++generation_;
    closeSession();
    lastError_.set(std::string());
    publish({});
    added_.set(false);
    remember(false);
}

void GlobalShortcutsPortal::closeSession() {
    if (session_.isEmpty()) return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(owner_, session_, QString::fromLatin1(kSessionInterface), QStringLiteral("Close"));
    bus_.asyncCall(call);
    // Cleared at once, without waiting for the reply. A second call then does nothing, and a
    // Closed signal for the old session no longer matches.
    session_.clear();
}

void GlobalShortcutsPortal::onSignal(const QDBusMessage& message) {
    // Only the portal itself speaks for our session.
    if (message.service() != owner_ || message.service().isEmpty() || session_.isEmpty()) return;
    if (message.member() == QLatin1String("Closed")) {
        // Closed comes from the session's own path, whereas the other two signals come from the
        // portal's path and carry the session as first argument. The consent is kept, so the next
        // start binds again.
        if (message.path() != session_) return;
        session_.clear();
        publish({});
        added_.set(false);
        return;
    }
    const auto args = message.arguments();
    // The size is tested before at() is used. An argument that is no object path converts to an
    // empty path, which cannot equal session_ as that is not empty here.
    if (message.path() != QLatin1String(kPortalPath) || args.size() < 2 ||
        qvariant_cast<QDBusObjectPath>(args.at(0)).path() != session_)
        return;
    if (message.member() == QLatin1String("ShortcutsChanged")) {
        // The signal's list replaces the whole picture: an offered action missing from it goes
        // back to notAdded.
        publish(actionsIn(args.at(1), offered_));
        return;
    }
    if (message.member() != QLatin1String("Activated")) return;
    auto action = shortcutActionFromRawValue(args.at(1).toString().toStdString());
    // A press counts only while its action is published as registered.
    if (!action || states_.value().at(*action) != State::registered) return;
    // Never inside the bus's dispatch: the action may open windows or bind keys again.
    QTimer::singleShot(0, [alive = std::weak_ptr<bool>(alive_), this, a = *action] {
        // Both tests run when the turn comes, so an object destroyed in between is noticed and the
        // delivery function set by then is the one called.
        if (!alive.expired() && delivery_) delivery_(a);
    });
}

}  // namespace panecast::wayland
