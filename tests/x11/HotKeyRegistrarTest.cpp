// The hot-key registrar and the registry on a real X server, driven with xdotool and xmodmap.
// The tests grab the default combinations on the display's root, so they take a lock file per
// display: two of them at once would hold each other's keys.

#include "x11/X11HotKeyRegistrar.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "RequestRecorder.h"
#include "X11TestSupport.h"
#include "model/AppSettings.h"
#include "shortcuts/GlobalShortcuts.h"
#include "shortcuts/ShortcutSettingsCoordinator.h"
#include "support/Log.h"
#include "support/ManualMainQueue.h"

namespace panecast {
namespace {

using Action = GlobalShortcuts::Action;
constexpr std::uint32_t cmd = ModifierMask::command, shift = ModifierMask::shift, opt = ModifierMask::option,
                        ctrl = ModifierMask::control;

// Runs a desktop tool; its output is dropped.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Holds an exclusive flock for as long as the object lives. The kernel drops the lock when the
// descriptor is closed, also when the process dies, so a lock file left behind does not block the
// next run.
class DisplayLock {
public:
    DisplayLock() {
        std::string name = "/tmp/panecast-hotkey-tests";
        // Characters other than letters and digits become underscores, so the display name adds no
        // slash to the path: ":99.0" gives panecast-hotkey-tests_99_0.lock.
        for (const char* c = std::getenv("DISPLAY"); c && *c; ++c) name += std::isalnum(*c) ? *c : '_';
        // O_CLOEXEC keeps the descriptor, and with it the lock, out of the programs the tests
        // start through run().
        fd_ = ::open((name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~DisplayLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
};

class HotKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        PANECAST_REQUIRE_DISPLAY();
        lock = std::make_unique<DisplayLock>();
        setLogSink(log);
        connection = open();
        // A fatal failure here keeps the test body from running, so the tests use registrar and
        // registry without checking them.
        ASSERT_TRUE(connection);
        registrar = X11HotKeyRegistrar::create(connection);
        registry = GlobalShortcuts::create(registrar);
        for (auto action : allShortcutActions) handlers[action] = [this, action] { ++presses[action]; };
    }
    // GoogleTest calls this even when SetUp ended early; both pointers may then be null, and
    // resetting an empty shared_ptr does nothing. The log sink is changed last, so a message
    // logged during the resets still goes to log.
    void TearDown() override {
        registry.reset();
        registrar.reset();
        setLogSink(nullptr);
    }

    static std::shared_ptr<XConnection> open() {
        auto c = XConnection::open();
        return c.ok() ? c.value() : nullptr;
    }
    // Another X client that holds a combination, as another application would.
    std::shared_ptr<X11HotKeyRegistrar> otherClientHolding(std::uint32_t keyCode, std::uint32_t modifiers) {
        auto c = open();
        if (!c) return nullptr;
        others.push_back(c);
        auto other = X11HotKeyRegistrar::create(c);
        EXPECT_EQ(other->registerHotKey(keyCode, modifiers, 1), HotKeyStatus::ok);
        return other;
    }
    // Presses keys with xdotool and waits until the presses the test expects arrived, then a
    // little longer so that a second, unwanted delivery would show.
    void key(const std::string& keys, const std::map<Action, int>& expected) { xdotool("key " + keys, expected); }
    void xdotool(const std::string& keys, const std::map<Action, int>& expected) {
        ASSERT_TRUE(run("xdotool " + keys)) << keys;
        bool arrived = testing::pumpUntil([&] {
            queue.runUntilIdle();
            return countsAre(expected);
        });
        testing::pumpUntil([&] {
            queue.runUntilIdle();
            return false;
        }, 0.25);
        EXPECT_TRUE(arrived) << keys;
        EXPECT_TRUE(countsAre(expected)) << keys;
    }
    bool countsAre(const std::map<Action, int>& expected) {
        for (auto action : allShortcutActions) {
            auto it = expected.find(action);
            if (presses[action] != (it == expected.end() ? 0 : it->second)) return false;
        }
        return true;
    }
    // Lets the registrar take in a keyboard change (it reads the new map), with what it sent
    // for it carried out.
    void takeInKeyboardChange(testing::RequestRecorder& recorder) {
        EXPECT_TRUE(testing::pumpUntil([&] {
            queue.runUntilIdle();
            return !grabRequests(recorder, XCB_GET_KEYBOARD_MAPPING, 0).empty();
        }));
        connection->sync();
        recorder.stop();
    }
    // Where in the recording the requests of `opcode` lie, only those for `keycode` where given
    // (the key of a grab or ungrab).
    static std::vector<std::size_t> grabRequests(testing::RequestRecorder& recorder, std::uint8_t opcode,
                                                 xcb_keycode_t keycode) {
        std::vector<std::size_t> at;
        const auto requests = recorder.requests();
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const auto& r = requests[i];
            if (r.opcode != opcode) continue;
            const std::size_t keyAt = opcode == XCB_GRAB_KEY ? 10 : 1;
            if (keycode && (r.bytes.size() <= keyAt || r.bytes[keyAt] != keycode)) continue;
            at.push_back(i);
        }
        return at;
    }
    // Lets the registrar see what the server sent (mapping changes) and act on it.
    void settle() {
        testing::pumpUntil([&] {
            queue.runUntilIdle();
            return false;
        }, 0.2);
    }

    // Declared first so that it is destroyed last: members go in reverse order, so the connections
    // in others and connection are released while the display is still locked against another test
    // process.
    std::unique_ptr<DisplayLock> lock;
    ManualMainQueue queue;
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    std::shared_ptr<XConnection> connection;
    std::vector<std::shared_ptr<XConnection>> others;
    std::shared_ptr<X11HotKeyRegistrar> registrar;
    std::shared_ptr<GlobalShortcuts> registry;
    GlobalShortcuts::Handlers handlers;
    std::map<Action, int> presses;
};

TEST_F(HotKeyTest, controlCommandSIsCtrlSuperSAndOnePressDeliversItOnce) {
    ASSERT_TRUE(registry->install(handlers, GlobalShortcuts::defaultBindings()));
    EXPECT_EQ(registrar->xModifiers(ctrl | cmd), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_4);
    EXPECT_EQ(registrar->xModifiers(opt | shift), XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT);

    // The press waits on the main queue: no handler runs inside the X event dispatch.
    ASSERT_TRUE(run("xdotool key ctrl+super+s"));
    // Pumps without running the queue, unlike key() and xdotool(), so the posted press stays
    // pending and the counts can be checked before any handler has run.
    EXPECT_TRUE(testing::pumpUntil([&] { return queue.pendingPosts() > 0; }));
    EXPECT_TRUE(countsAre({}));
    // Sends no key; the call is there for the helper's queue runs, which deliver the press made
    // above.
    xdotool("sleep 0", {{Action::startStop, 1}});

    key("ctrl+super+p ctrl+super+w ctrl+super+h",
        {{Action::startStop, 1}, {Action::showPicker, 1}, {Action::showWindow, 1}, {Action::hideToggle, 1}});
    // Other modifiers are other combinations.
    key("super+s ctrl+s ctrl+super+shift+s ctrl+alt+super+s", {{Action::startStop, 1}, {Action::showPicker, 1},
                                                               {Action::showWindow, 1}, {Action::hideToggle, 1}});
}

TEST_F(HotKeyTest, numLockAndCapsLockDoNotStopAHotKey) {
    ASSERT_TRUE(registry->install(handlers, GlobalShortcuts::defaultBindings()));
    // Toggles a lock key on construction and again on destruction, so the display gets its lock
    // state back. X counts Caps Lock and Num Lock as modifier bits, and a passive grab matches
    // only the exact modifiers it names. The presses below cover Num Lock alone, both together,
    // and Caps Lock alone.
    struct LockOn {
        std::string key;
        explicit LockOn(std::string k) : key(std::move(k)) { run("xdotool key " + key); }
        ~LockOn() { run("xdotool key " + key); }
    };
    {
        LockOn numLock("Num_Lock");
        key("ctrl+super+s", {{Action::startStop, 1}});
        LockOn capsLock("Caps_Lock");
        key("ctrl+super+s", {{Action::startStop, 2}});
    }
    LockOn capsLock("Caps_Lock");
    key("ctrl+super+s", {{Action::startStop, 3}});
}

// Held for 1.2 s, the key repeats for about 0.54 s after the 660 ms delay, some 13 repeats that
// must not count. The second press shows that the release makes the hot key ready again.
TEST_F(HotKeyTest, aHeldKeyDeliversOnce) {
    ASSERT_TRUE(registry->install(handlers, GlobalShortcuts::defaultBindings()));
    // Long enough for the server's auto-repeat (660 ms delay, then 25 per second).
    xdotool("keydown ctrl+super+s sleep 1.2 keyup s sleep 0.05 keyup ctrl+super", {{Action::startStop, 1}});
    key("ctrl+super+s", {{Action::startStop, 2}});
}

TEST_F(HotKeyTest, aChangeToACombinationHeldElsewhereFailsAndThePreviousKeysStay) {
    auto other = otherClientHolding(1, ctrl | opt | cmd);
    ASSERT_TRUE(other);
    ASSERT_TRUE(registry->install(handlers, GlobalShortcuts::defaultBindings()));

    auto changed = GlobalShortcuts::defaultBindings();
    // Key code 1 stays the same and only Option is added, which gives exactly the combination the
    // other client already holds.
    changed[Action::startStop] = {1, ctrl | opt | cmd, "s"};
    EXPECT_FALSE(registry->install(handlers, changed));
    EXPECT_EQ(registry->operationFailures().value(),
              (GlobalShortcuts::OperationFailures{
                  {Action::startStop, GlobalShortcuts::OperationFailure::registration(HotKeyStatus::hotKeyExists)}}));
    EXPECT_EQ(registry->registeredActions().value().size(), 4u);
    EXPECT_EQ(log->plainLines(), (std::vector<std::string>{
                                     "[panecast] RegisterEventHotKey failed for startStop (⌃⌥⌘S), status=-9878"}));

    key("ctrl+super+s", {{Action::startStop, 1}});
    key("ctrl+alt+super+s", {{Action::startStop, 1}});  // the other client's
}

TEST_F(HotKeyTest, withADefaultHeldElsewhereAtLaunchNothingIsRegisteredAndRecoveryFails) {
    auto other = otherClientHolding(4, ctrl | cmd);  // ⌃⌘H
    ASSERT_TRUE(other);
    AppSettings settings(std::make_shared<InMemoryDefaultsStore>());
    // Creating the coordinator is what installs the default bindings here. Only one of the four is
    // taken, yet the whole set has to fail, which is why ctrl+super+s is pressed below and must
    // count nothing.
    auto coordinator = ShortcutSettingsCoordinator::create(settings, registry, handlers);

    EXPECT_EQ(registry->startupRecoveryState().value(), GlobalShortcuts::StartupRecoveryState::failed);
    EXPECT_TRUE(registry->registeredActions().value().empty());
    EXPECT_EQ(registry->operationFailures().value().at(Action::hideToggle),
              GlobalShortcuts::OperationFailure::registration(HotKeyStatus::hotKeyExists));
    key("ctrl+super+s", {});
    // What the failed transaction grabbed was all given back: another client can take it.
    EXPECT_TRUE(otherClientHolding(1, ctrl | cmd));
}

// The server tells of a new keyboard also each time typing moves to another keyboard, the keys
// unchanged: a press that landed while the grabs were made again would reach the focused window.
TEST_F(HotKeyTest, aKeyboardChangeThatLeavesTheKeysInPlaceKeepsEveryGrab) {
    ASSERT_TRUE(registry->install(handlers, GlobalShortcuts::defaultBindings()));
    testing::RequestRecorder recorder(*connection, XCB_GRAB_KEY, XCB_GET_KEYBOARD_MAPPING);
    ASSERT_TRUE(recorder.recording());
    ASSERT_TRUE(run("xmodmap -e 'keycode 53 = x X x X'"));  // as it was
    takeInKeyboardChange(recorder);
    EXPECT_TRUE(grabRequests(recorder, XCB_UNGRAB_KEY, 0).empty()) << "a grab was let go";
    EXPECT_TRUE(grabRequests(recorder, XCB_GRAB_KEY, 0).empty()) << "a grab was made again";
    key("ctrl+super+s", {{Action::startStop, 1}});
}

TEST_F(HotKeyTest, aKeyboardMappingChangeMovesTheGrabToTheNewKeyBeforeLettingTheOldGo) {
    ASSERT_TRUE(registry->install(handlers, GlobalShortcuts::defaultBindings()));
    struct Swap {
        Swap() { run("xmodmap -e 'keycode 39 = x X x X' -e 'keycode 53 = s S s S'"); }
        ~Swap() { run("xmodmap -e 'keycode 39 = s S s S' -e 'keycode 53 = x X x X'"); }
    };
    {
        testing::RequestRecorder recorder(*connection, XCB_GRAB_KEY, XCB_GET_KEYBOARD_MAPPING);
        ASSERT_TRUE(recorder.recording());
        Swap swap;
        takeInKeyboardChange(recorder);
        const auto grabbed = grabRequests(recorder, XCB_GRAB_KEY, 53);
        const auto released = grabRequests(recorder, XCB_UNGRAB_KEY, 39);
        ASSERT_FALSE(grabbed.empty());
        ASSERT_FALSE(released.empty());
        EXPECT_LT(grabbed.back(), released.front()) << "the old key was let go before the new one was held";
        key("ctrl+super+s", {{Action::startStop, 1}});
    }
    settle();
    key("ctrl+super+s", {{Action::startStop, 2}});
    key("ctrl+super+x", {{Action::startStop, 2}});
}

TEST_F(HotKeyTest, unknownIdentifiersAndKeysAreRefused) {
    EXPECT_EQ(registrar->unregister(42), HotKeyStatus::paramErr);
    EXPECT_EQ(registrar->registerHotKey(106, 0, 1), HotKeyStatus::hotKeyInvalid);  // F16: not in the table
    EXPECT_EQ(registrar->registerHotKey(1, ctrl | cmd, 1), HotKeyStatus::ok);
    EXPECT_EQ(registrar->registerHotKey(1, ctrl | cmd, 2), HotKeyStatus::hotKeyExists);  // held by ourselves
    EXPECT_EQ(registrar->registerHotKey(35, ctrl | cmd, 1), HotKeyStatus::paramErr);     // identifier in use
    EXPECT_EQ(registrar->unregister(1), HotKeyStatus::ok);
    EXPECT_EQ(registrar->unregister(1), HotKeyStatus::paramErr);
    // Unregistering freed the combination, and identifier 2 is still available because its refused
    // registration above did not use it up.
    EXPECT_EQ(registrar->registerHotKey(1, ctrl | cmd, 2), HotKeyStatus::ok);
}

}  // namespace
}  // namespace panecast
