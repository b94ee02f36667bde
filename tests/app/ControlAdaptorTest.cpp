// The control object on a bus of the test's own: what a caller sees of Trigger, Activate, the
// properties, their change signal and the introspection data.

#include "app/ControlAdaptor.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>

#include <functional>
#include <map>

#include "PrivateSessionBus.h"
#include "app/InstanceIdentity.h"

namespace panecast {
namespace {

// Collects PropertiesChanged signals.
class SignalLog final : public QObject {
    Q_OBJECT
public:
    // One entry for each signal of the control interface, in order of arrival, so the size shows a
    // signal sent twice or split in two.
    std::vector<QVariantMap> changes;
public Q_SLOTS:
    // PropertiesChanged is shared by all interfaces of an object, so the first argument decides
    // whether a signal counts. The parameter types must stay in step with the SLOT() text where
    // this is connected, since Qt matches that text at run time.
    void changed(const QString& interface, const QVariantMap& properties, const QStringList&) {
        if (interface == QLatin1String(kControlInterfaceName)) changes.push_back(properties);
    }
};

using testing::pumpUntil;

// Service and client are two connections of one process, so each call really crosses the bus, yet
// the adaptor and the test share the main thread. A test must therefore pump the event loop while
// it waits, never block.
class ControlAdaptorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::ensureCoreApplication(); }

    void SetUp() override {
        ASSERT_TRUE(bus_.start()) << "dbus-daemon is needed";
        const QString& address = bus_.address();
        // Connection names are global to the process, and asking for a name in use gives back the
        // existing connection. The fixture's address keeps the names apart from other fixtures',
        // the prefix keeps the two ends apart.
        const QString tag = QString::number(reinterpret_cast<quintptr>(this));
        service_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "service" + tag));
        client_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "client" + tag));
        ASSERT_TRUE(service_->isConnected() && client_->isConnected());
        // Exported but not attached: each test calls attach() itself, so that one of them can send
        // calls before there is a target.
        adaptor_ = std::make_unique<ControlAdaptor>();
        ASSERT_TRUE(adaptor_->exportOn(*service_));
    }

    void TearDown() override {
        // The adaptor goes first, while its connection is open and the members its Target points
        // at still live. They are declared after adaptor_, so plain member destruction would end
        // them before it.
        adaptor_.reset();
        QDBusConnection::disconnectFromBus(service_->name());
        QDBusConnection::disconnectFromBus(client_->name());
        bus_.stop();
    }

    // Calls the object from the client's connection; the answer, once it came.
    QDBusMessage call(const QString& interface, const QString& method, const QVariantList& arguments = {}) {
        // Addressed by the connection's unique name, so no well-known name has to be registered.
        QDBusMessage m = QDBusMessage::createMethodCall(service_->baseService(), QString::fromLatin1(kControlObjectPath),
                                                        interface, method);
        m.setArguments(arguments);
        // A blocking call would hold the main thread that has to run the adaptor's slot, and would
        // end in a timeout.
        QDBusPendingCall pending = client_->asyncCall(m, 10000);
        // The result can be ignored: the reply of an unfinished call has the type InvalidMessage,
        // which fails the callers' type checks.
        pumpUntil([&] { return pending.isFinished(); });
        return pending.reply();
    }
    QDBusMessage control(const QString& method, const QVariantList& arguments = {}) {
        return call(QString::fromLatin1(kControlInterfaceName), method, arguments);
    }

    ControlAdaptor::Target target() {
        ControlAdaptor::Target t;
        // The action is captured by value, as the loop variable is gone when the handler runs.
        for (ShortcutAction a : allShortcutActions) t.handlers[a] = [this, a] { ran_.push_back(a); };
        t.activate = [this] { ++activations_; };
        // Target holds plain pointers to the fixture's values; a test changes those members
        // directly and watches what the adaptor announces.
        t.sessionState = &state_;
        t.activeSource = &active_;
        t.followMode = &followMode_;
        return t;
    }

    testing::PrivateSessionBus bus_;
    std::unique_ptr<QDBusConnection> service_, client_;
    std::unique_ptr<ControlAdaptor> adaptor_;
    std::vector<ShortcutAction> ran_;
    int activations_ = 0;
    // These start values are what the first GetAll of the properties test expects: "stopped", an
    // empty source and "mouse".
    Published<CaptureSessionState> state_{CaptureSessionState::stopped()};
    Published<std::optional<CaptureSource>> active_{std::nullopt};
    Published<FollowMode> followMode_{FollowMode::mouse};
};

TEST_F(ControlAdaptorTest, TriggerRunsTheShortcutHandlerOfTheNamedActionOnly) {
    adaptor_->attach(target());
    const std::pair<const char*, ShortcutAction> actions[] = {{"startStop", ShortcutAction::startStop},
                                                              {"showPicker", ShortcutAction::showPicker},
                                                              {"showWindow", ShortcutAction::showWindow},
                                                              {"hideToggle", ShortcutAction::hideToggle}};
    for (const auto& [name, action] : actions) {
        // Emptied in each round, so that the comparison below sees only what this name caused.
        ran_.clear();
        const QDBusMessage answer = control(QStringLiteral("Trigger"), {QString::fromLatin1(name)});
        EXPECT_EQ(answer.type(), QDBusMessage::ReplyMessage) << name << ": " << answer.errorMessage().toStdString();
        // The answer may come before the handler has run, so the run is awaited separately.
        ASSERT_TRUE(pumpUntil([&] { return !ran_.empty(); })) << name;
        // The condition never holds, so this pumps for the full 50 ms: a second or wrong handler
        // gets time to show up before the exact comparison.
        pumpUntil([] { return false; }, 50);
        EXPECT_EQ(ran_, std::vector<ShortcutAction>{action}) << name;
    }
    EXPECT_EQ(activations_, 0);
}

TEST_F(ControlAdaptorTest, AnUnknownActionIsAnErrorThatNamesTheFour) {
    adaptor_->attach(target());
    // Wrong case, empty, unknown, and a trailing space: names must match exactly, without trimming
    // or case folding.
    for (const char* bogus : {"startstop", "", "quit", "startStop "}) {
        const QDBusMessage answer = control(QStringLiteral("Trigger"), {QString::fromLatin1(bogus)});
        ASSERT_EQ(answer.type(), QDBusMessage::ErrorMessage) << bogus;
        EXPECT_EQ(answer.errorName().toStdString(), kUnknownActionError);
        const std::string message = answer.errorMessage().toStdString();
        for (const char* name : {"startStop", "showPicker", "showWindow", "hideToggle"})
            EXPECT_NE(message.find(name), std::string::npos) << message;
    }
    // A call of the wrong shape is the bus's own error, and runs nothing either.
    EXPECT_EQ(control(QStringLiteral("Trigger"), {42}).type(), QDBusMessage::ErrorMessage);
    // Handlers may run after the answer, so an immediate check for emptiness would prove little.
    pumpUntil([] { return false; }, 50);
    EXPECT_TRUE(ran_.empty());
}

TEST_F(ControlAdaptorTest, CallsThatComeBeforeTheApplicationIsBuiltRunOnceItIs) {
    // There is no target yet, but both calls are answered as successes; the caller can't tell that
    // they are being held back.
    EXPECT_EQ(control(QStringLiteral("Activate")).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(control(QStringLiteral("Trigger"), {QStringLiteral("showPicker")}).type(), QDBusMessage::ReplyMessage);
    pumpUntil([] { return false; }, 50);
    EXPECT_EQ(activations_, 0);
    EXPECT_TRUE(ran_.empty());
    adaptor_->attach(target());
    // Nothing is pumped after attach(), so it must run the held calls itself before it returns,
    // each of them once.
    EXPECT_EQ(activations_, 1);
    EXPECT_EQ(ran_, std::vector<ShortcutAction>{ShortcutAction::showPicker});
}

TEST_F(ControlAdaptorTest, PropertiesTellTheSessionAndEachChangeIsAnnouncedOnce) {
    adaptor_->attach(target());
    SignalLog log;
    // Subscribed before any value changes, and only to this sender, so the log starts empty and
    // misses nothing.
    ASSERT_TRUE(client_->connect(service_->baseService(), QString::fromLatin1(kControlObjectPath),
                                 QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
                                 &log, SLOT(changed(QString, QVariantMap, QStringList))));
    auto getAll = [&] {
        const QDBusMessage answer =
            call(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"),
                 {QString::fromLatin1(kControlInterfaceName)});
        EXPECT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
        // A reply without arguments gives an empty map, so the checks below fail instead of
        // first() being called on an empty list.
        return answer.arguments().isEmpty() ? QVariantMap() : qdbus_cast<QVariantMap>(answer.arguments().first());
    };
    QVariantMap all = getAll();
    EXPECT_EQ(qdbus_cast<ControlState>(all.value("State")), (ControlState{"stopped", "停止中"}));
    EXPECT_EQ(all.value("ActiveSource").toString(), QString());
    EXPECT_EQ(all.value("FollowMode").toString(), QStringLiteral("mouse"));

    // One action that changes two values: one signal with both, as they are after the change.
    state_.set(CaptureSessionState::running());
    // Both values are set before the event loop runs again, which lets the adaptor fold them into
    // one signal.
    active_.set(CaptureSource::window(0x400003));
    ASSERT_TRUE(pumpUntil([&] { return !log.changes.empty(); }));
    // Waiting on after the first signal gives a separate second one time to arrive and spoil the
    // count.
    pumpUntil([] { return false; }, 100);
    ASSERT_EQ(log.changes.size(), 1u);
    EXPECT_EQ(qdbus_cast<ControlState>(log.changes[0].value("State")), (ControlState{"running", "稼働中"}));
    // The window id is written in decimal: 0x400003 is 4194304 + 3 = 4194307.
    EXPECT_EQ(log.changes[0].value("ActiveSource").toString(), QStringLiteral("window:4194307"));
    EXPECT_FALSE(log.changes[0].contains("FollowMode"));

    followMode_.set(FollowMode::focusedApp);
    ASSERT_TRUE(pumpUntil([&] { return log.changes.size() == 2; }));
    // The whole map is compared, so State or ActiveSource sent along unchanged would fail here.
    EXPECT_EQ(log.changes[1], (QVariantMap{{"FollowMode", QStringLiteral("focusedApp")}}));

    // A value set again unchanged says nothing.
    followMode_.set(FollowMode::focusedApp);
    // This real change marks the end of the wait: had the repeated FollowMode been announced, the
    // third signal would carry that key, alone or beside State.
    state_.set(CaptureSessionState::recoveryRequired(CaptureRecoveryReason::streamStopped));
    ASSERT_TRUE(pumpUntil([&] { return log.changes.size() == 3; }));
    EXPECT_EQ(log.changes[2].keys(), QStringList{"State"});
    all = getAll();
    EXPECT_EQ(qdbus_cast<ControlState>(all.value("State")).name, QStringLiteral("recoveryRequired(streamStopped)"));
    // Only the session state changed, so the source set earlier must still be reported.
    EXPECT_EQ(all.value("ActiveSource").toString(), QStringLiteral("window:4194307"));
}

TEST_F(ControlAdaptorTest, IntrospectionDescribesTheInterface) {
    const QDBusMessage answer =
        call(QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
    ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage);
    const QString xml = answer.arguments().value(0).toString();
    // The parts are matched literally, so attribute order and spacing count. State needs the
    // delimiter x because its type (ss), two strings, puts a parenthesis before a quote, which
    // would end a plain raw string. Its part also stops before the tag closes, so it matches with
    // or without child elements.
    for (const char* part : {R"(<interface name="com.fernquay.panecast.Control">)", R"(<method name="Trigger">)",
                             R"(<arg name="action" type="s" direction="in"/>)", R"(<method name="Activate">)",
                             R"x(<property name="State" type="(ss)" access="read")x",
                             R"(<property name="ActiveSource" type="s" access="read"/>)",
                             R"(<property name="FollowMode" type="s" access="read"/>)"})
        EXPECT_TRUE(xml.contains(QString::fromLatin1(part))) << part << "\n" << xml.toStdString();
}

}  // namespace
}  // namespace panecast

#include "ControlAdaptorTest.moc"
