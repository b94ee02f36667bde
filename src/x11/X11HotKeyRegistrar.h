#pragma once
// X11HotKeyRegistrar: system-wide hot keys on X11, as passive key grabs on the root window.
//
// - A stored key code becomes a keysym (KeySymbolTable) and then every keycode the current
//   keyboard has for that keysym; the stored modifiers become X modifiers: command -> the
//   modifier that holds Super (Mod4 on most keyboards), control -> Control, option -> the one
//   that holds Alt (Mod1), shift -> Shift.
// - Each registration is grabbed also with NumLock and CapsLock on (all four combinations), and
//   every grab is checked: a registration is all or nothing, the grabs already made are taken
//   back when one fails. A combination another client holds is refused with
//   HotKeyStatus::hotKeyExists (the server's BadAccess); one this registrar already holds under
//   another identifier as well.
// - When the keyboard mapping changes (core MappingNotify, XKB new keyboard or map change)
//   every registration is grabbed again with the new keycodes and modifiers; a combination
//   that stays the same keeps its grab throughout.
// - A press is delivered one main-queue task after the event, never inside X event dispatch.
//   Holding a key delivers it once: repeats are dropped (XKB detectable auto-repeat where the
//   server has it, and a press of a key that is already down is ignored anyway).
// Main thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <xcb/xcb.h>

#include "shortcuts/HotKeyRegistrar.h"
#include "support/Subscription.h"
#include "x11/XConnection.h"

namespace panecast {

class X11HotKeyRegistrar final : public HotKeyRegistrar, public std::enable_shared_from_this<X11HotKeyRegistrar> {
public:
    static std::shared_ptr<X11HotKeyRegistrar> create(std::shared_ptr<XConnection> connection);
    // Releases every grab it holds.
    ~X11HotKeyRegistrar() override;

    std::int32_t installHandler(Delivery delivery) override;
    std::int32_t registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, std::uint32_t id) override;
    std::int32_t unregister(std::uint32_t id) override;

    // The X modifier mask a stored modifier mask grabs with on the current keyboard.
    std::uint16_t xModifiers(std::uint32_t modifiers) const;

    explicit X11HotKeyRegistrar(std::shared_ptr<XConnection> connection);  // use create()

private:
    struct Grab {
        xcb_keycode_t keycode = 0;
        std::uint16_t modifiers = 0;
        friend auto operator<=>(const Grab&, const Grab&) = default;
    };
    struct HotKey {
        std::uint32_t keyCode = 0;    // stored
        std::uint32_t modifiers = 0;  // stored
        std::set<xcb_keycode_t> keycodes;
        std::uint16_t xModifiers = 0;
        std::vector<Grab> grabs;  // every grab held now, lock variants included
    };
    struct KeyboardMap {
        xcb_keycode_t minKeycode = 0;
        std::uint8_t keysymsPerKeycode = 0;
        std::vector<xcb_keysym_t> keysyms;
        std::uint16_t superMask = XCB_MOD_MASK_4;
        std::uint16_t altMask = XCB_MOD_MASK_1;
        std::uint16_t numLockMask = XCB_MOD_MASK_2;
        bool loaded = false;
    };

    bool ensureKeyboardMap();
    void loadKeyboardMap();
    std::set<xcb_keycode_t> keycodesFor(xcb_keysym_t keysym) const;
    // Every combination `hotKey` is grabbed with: its keycodes with each lock variant.
    std::vector<Grab> grabsFor(const HotKey& hotKey) const;
    // Grabs `hotKey` on its keycodes with every lock variant; all or nothing.
    std::int32_t grab(HotKey& hotKey);
    // All or nothing: what was grabbed is let go again when one grab fails.
    std::int32_t grabAll(const std::vector<Grab>& grabs);
    void ungrab(HotKey& hotKey);
    void keyboardChanged();
    void regrabAll();
    void onKeyPress(const xcb_key_press_event_t& event);
    void onKeyRelease(const xcb_key_release_event_t& event);
    void enableDetectableAutoRepeat();

    std::shared_ptr<XConnection> connection_;
    KeyboardMap keyboard_;
    std::map<std::uint32_t, HotKey> hotKeys_;
    Delivery delivery_;
    bool handlerInstalled_ = false;
    bool regrabScheduled_ = false;
    std::set<xcb_keycode_t> keysDown_;
    xcb_keycode_t lastReleasedKeycode_ = 0;
    xcb_timestamp_t lastReleaseTime_ = 0;
    SubscriptionBag subscriptions_;
};

}  // namespace panecast
