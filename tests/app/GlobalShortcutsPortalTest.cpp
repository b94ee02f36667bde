// The GlobalShortcuts portal client against a stand-in portal (tests/tools/
// panecast-fake-shortcuts-portal) on a private bus of the test's own.
#ifdef PANECAST_HAVE_WAYLAND

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QProcess>
#include <QRegularExpression>

#include <functional>

#include "PrivateSessionBus.h"
#include "wayland/GlobalShortcutsPortal.h"

namespace panecast::wayland {
namespace {

using State = DesktopShortcuts::State;
// hideToggle is left out on purpose, so that the state notOffered can be checked too.
const std::vector<ShortcutAction> kOffered{ShortcutAction::startStop, ShortcutAction::showPicker,
                                           ShortcutAction::showWindow};

using testing::pumpUntil;

class GlobalShortcutsPortalTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::ensureCoreApplication(); }
    void SetUp() override {
        // Skipping here drops the test body, but TearDown still runs and must cope with a portal
        // that was never started.
        if (!bus_.start()) GTEST_SKIP() << "no dbus-daemon";
    }
    void TearDown() override {
        // No process runs when the test was skipped or never called startPortal(). Otherwise it is
        // ended and waited for before its bus goes away.
        if (portal_.state() != QProcess::NotRunning) {
            portal_.kill();
            portal_.waitForFinished(5000);
        }
        bus_.stop();
    }

    // The stand-in portal, answering as told; returns when it owns the portal's name.
    void startPortal(const QStringList& arguments) {
        // Starts from the full system environment and replaces just the bus address, so the script
        // still finds its interpreter but talks to the private bus. It has to be set before
        // start().
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus_.address());
        portal_.setProcessEnvironment(env);
        portal_.start(QStringLiteral(PANECAST_SOURCE_DIR "/tests/tools/panecast-fake-shortcuts-portal"), arguments);
        ASSERT_TRUE(pumpUntil([&] { return portalSaid("ready"); })) << portalOutput_.toStdString();
    }
    bool portalSaid(const QString& text) {
        // Each call adds the new output to everything read so far and searches the whole, so a
        // line split over two reads is found, and a text once seen keeps matching.
        portalOutput_ += QString::fromUtf8(portal_.readAllStandardOutput());
        return portalOutput_.contains(text);
    }
    // Names are global to the process: each test picks its own and disconnects it at its end.
    QDBusConnection connect(const QString& name) { return QDBusConnection::connectToBus(bus_.address(), name); }

    testing::PrivateSessionBus bus_;
    QProcess portal_;
    QString portalOutput_;
};

TEST_F(GlobalShortcutsPortalTest, BoundShortcutsDeliverTheirPressesAndOnlyThePortalIsBelieved) {
    startPortal({QStringLiteral("--bind"), QStringLiteral("startStop,showPicker")});
    auto store = std::make_shared<InMemoryDefaultsStore>();
    auto portal = GlobalShortcutsPortal::create(connect(QStringLiteral("app")), kOffered, store);
    ASSERT_TRUE(portal);
    std::vector<ShortcutAction> delivered;
    portal->setDelivery([&](ShortcutAction a) { delivered.push_back(a); });
    // Offering alone binds nothing; the state changes only after add().
    EXPECT_EQ(portal->states().value().at(ShortcutAction::startStop), State::notAdded);

    portal->add();
    // add() only starts the exchange with the portal, so its success has to be awaited.
    ASSERT_TRUE(pumpUntil([&] { return portal->added().value(); })) << portalOutput_.toStdString();
    EXPECT_TRUE(portalSaid("BindShortcuts startStop=CTRL+LOGO+s showPicker=CTRL+LOGO+p showWindow=CTRL+LOGO+w"))
        << portalOutput_.toStdString();
    // The desktop bound two of the three: only those are in force.
    const auto states = portal->states().value();
    EXPECT_EQ(states.at(ShortcutAction::startStop), State::registered);
    EXPECT_EQ(states.at(ShortcutAction::showPicker), State::registered);
    EXPECT_EQ(states.at(ShortcutAction::showWindow), State::notAdded);
    EXPECT_EQ(states.at(ShortcutAction::hideToggle), State::notOffered);

    // Another client claiming to be the portal, for our very session, is not believed.
    const auto created = QRegularExpression(QStringLiteral("CreateSession (\\S+)")).match(portalOutput_);
    ASSERT_TRUE(created.hasMatch()) << portalOutput_.toStdString();
    auto other = connect(QStringLiteral("other"));
    QDBusMessage spoof = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                    QStringLiteral("org.freedesktop.portal.GlobalShortcuts"),
                                                    QStringLiteral("Activated"));
    // Session, shortcut id, time and options have the types of a genuine Activated signal, so the
    // sender, which the bus itself stamps on each message, is what gives it away.
    spoof << QVariant::fromValue(QDBusObjectPath(created.captured(1)))
          << QStringLiteral("startStop") << QVariant::fromValue<qulonglong>(0) << QVariantMap();
    other.send(spoof);
    // A round trip on the same connection: the bus has routed the spoof before it answers.
    other.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                              QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));

    auto activate = [&](const char* id) {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                                           QStringLiteral("/org/freedesktop/portal/desktop"),
                                                           QStringLiteral("org.panecast.FakePortal"),
                                                           QStringLiteral("Activate"));
        call << QString::fromLatin1(id);
        other.call(call);
    };
    activate("showWindow");  // not bound by the desktop
    activate("showPicker");
    // showPicker is triggered last, so its arrival also shows that the forged startStop and the
    // unbound showWindow were dropped: either would have made the list longer.
    ASSERT_TRUE(pumpUntil([&] { return !delivered.empty(); }));
    EXPECT_EQ(delivered, std::vector<ShortcutAction>{ShortcutAction::showPicker});

    // The consent is kept for the next start (where the desktop knows us) until it is taken back.
    EXPECT_EQ(store->boolean(kGlobalShortcutsBoundKey), true);
    portal->remove();
    // Checked without pumping: added() and the stored consent change within remove(), while the
    // Close request reaches the portal later.
    EXPECT_FALSE(portal->added().value());
    EXPECT_EQ(store->boolean(kGlobalShortcutsBoundKey), false);
    EXPECT_TRUE(pumpUntil([&] { return portalSaid("Close /org/freedesktop/portal/desktop/session/"); }));
    // startStop was bound until now, so a press that still got through would raise the count below
    // to 2.
    activate("startStop");
    other.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                              QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered.size(), 1u);
    QDBusConnection::disconnectFromBus(QStringLiteral("other"));
    // The client is destroyed before the name of the connection it uses is given up.
    portal.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("app"));
}

TEST_F(GlobalShortcutsPortalTest, ARefusedBindingIsSaidAndLeavesNothingBound) {
    startPortal({QStringLiteral("--answer"), QStringLiteral("cancel")});
    // Consent given at an earlier start is renewed by itself, and a refusal takes it back.
    auto store = std::make_shared<InMemoryDefaultsStore>();
    // Stands for consent from an earlier run. add() is not called in this test: the stored flag
    // and setBindings() are enough to start the request.
    store->setBoolean(kGlobalShortcutsBoundKey, true);
    auto portal = GlobalShortcutsPortal::create(connect(QStringLiteral("app2")), kOffered, store);
    ASSERT_TRUE(portal);
    portal->setBindings(defaultShortcutBindings());
    // The error text is the last thing to wait for; the checks after it run without pumping, so
    // the rest of the state must be settled by then.
    ASSERT_TRUE(pumpUntil([&] { return !portal->lastError().value().empty(); })) << portalOutput_.toStdString();
    EXPECT_EQ(portal->lastError().value(), "デスクトップへの登録が取り消されました。");
    EXPECT_FALSE(portal->added().value());
    for (auto action : kOffered) EXPECT_EQ(portal->states().value().at(action), State::notAdded);
    // The flag was true at the start, so this shows that the refusal itself cleared it.
    EXPECT_EQ(store->boolean(kGlobalShortcutsBoundKey), false);
    // The session made for the refused binding is closed again.
    EXPECT_TRUE(pumpUntil([&] { return portalSaid("Close "); })) << portalOutput_.toStdString();
    portal.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("app2"));
}

TEST_F(GlobalShortcutsPortalTest, ABusWithoutThePortalHasNone) {
    // The bus runs, but startPortal() was not called, so nobody owns the portal's name and
    // create() yields null. No client comes into being, so no store is needed.
    EXPECT_FALSE(GlobalShortcutsPortal::create(connect(QStringLiteral("app3")), kOffered, nullptr));
    QDBusConnection::disconnectFromBus(QStringLiteral("app3"));
}

}  // namespace
}  // namespace panecast::wayland

#endif
