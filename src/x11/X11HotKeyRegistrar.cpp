#include "x11/X11HotKeyRegistrar.h"

// xkb.h names a struct member "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include "model/ShortcutBinding.h"
#include "shortcuts/KeySymbolTable.h"
#include "support/Log.h"
#include "support/MainQueue.h"
#include "x11/X11WindowTools.h"

namespace panecast {

namespace {

constexpr xcb_keysym_t kSuperL = 0xffeb, kSuperR = 0xffec, kAltL = 0xffe9, kAltR = 0xffea, kNumLock = 0xff7f;
constexpr std::uint8_t kBadAccess = 10;

}  // namespace

X11HotKeyRegistrar::X11HotKeyRegistrar(std::shared_ptr<XConnection> connection) : connection_(std::move(connection)) {}

std::shared_ptr<X11HotKeyRegistrar> X11HotKeyRegistrar::create(std::shared_ptr<XConnection> connection) {
    return std::make_shared<X11HotKeyRegistrar>(std::move(connection));
}

// The event subscriptions go first, so no handler can run into a half-destroyed object. On a
// broken connection there is no server left to take the ungrab requests, so they are skipped.
X11HotKeyRegistrar::~X11HotKeyRegistrar() {
    subscriptions_.clear();
    if (connection_->isBroken()) return;
    for (auto& [id, hotKey] : hotKeys_) ungrab(hotKey);
    connection_->flush();
}

// Can be called again: a later call only swaps the delivery callback, since the event handlers
// must be added once. After a failure handlerInstalled_ stays false, so the next call tries the
// whole installation again.
std::int32_t X11HotKeyRegistrar::installHandler(Delivery delivery) {
    delivery_ = std::move(delivery);
    if (handlerInstalled_) return HotKeyStatus::ok;
    if (connection_->isBroken() || !ensureKeyboardMap()) {
        logPlain(str("[panecast] InstallEventHandler failed: ", HotKeyStatus::internalErr));
        return HotKeyStatus::internalErr;
    }
    // The subscriptions die with this object, so the handlers may use it directly.
    subscriptions_.push_back(connection_->addEventHandler(XCB_KEY_PRESS, [this](const xcb_generic_event_t& e) {
        onKeyPress(reinterpret_cast<const xcb_key_press_event_t&>(e));
    }));
    subscriptions_.push_back(connection_->addEventHandler(XCB_KEY_RELEASE, [this](const xcb_generic_event_t& e) {
        onKeyRelease(reinterpret_cast<const xcb_key_release_event_t&>(e));
    }));
    subscriptions_.push_back(connection_->addEventHandler(XCB_MAPPING_NOTIFY, [this](const xcb_generic_event_t& e) {
        // Pointer button remappings arrive as the same event but leave keycodes and modifiers
        // alone, so they need no new grabs.
        if (reinterpret_cast<const xcb_mapping_notify_event_t&>(e).request != XCB_MAPPING_POINTER) keyboardChanged();
    }));
    enableDetectableAutoRepeat();
    handlerInstalled_ = true;
    return HotKeyStatus::ok;
}

void X11HotKeyRegistrar::enableDetectableAutoRepeat() {
    xcb_connection_t* c = connection_->raw();
    // XKB is optional. Without it the core key events and MappingNotify subscribed to in
    // installHandler still do the work.
    if (!connection_->extension(&xcb_xkb_id)) return;
    auto use = connection_->reply(xcb_xkb_use_extension_reply, xcb_xkb_use_extension(c, 1, 0));
    if (!use || !use->supported) return;
    // Without this a held key arrives as release and press pairs; onKeyPress copes with both.
    auto flags = connection_->reply(
        xcb_xkb_per_client_flags_reply,
        xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                 XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0));
    (void)flags;
    // A client that uses XKB may get XKB notifications instead of core MappingNotify.
    const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    const std::uint16_t parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP;
    // The events are passed both as the set to change and as the set to select whole, which is why
    // no details list is needed.
    xcb_xkb_select_events(c, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, parts, parts, nullptr);
    connection_->flush();
    subscriptions_.push_back(connection_->addExtensionEventHandler(&xcb_xkb_id, 0, [this](const xcb_generic_event_t& e) {
        // All XKB events share one event code; the second byte tells which kind this is.
        auto xkbType = reinterpret_cast<const std::uint8_t*>(&e)[1];
        if (xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkbType == XCB_XKB_MAP_NOTIFY) keyboardChanged();
    }));
}

// The id is the caller's and must be unused. Nothing is stored unless every grab succeeds, so a
// failed call leaves the id free for another try.
std::int32_t X11HotKeyRegistrar::registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, std::uint32_t id) {
    if (hotKeys_.count(id)) return HotKeyStatus::paramErr;
    auto keysym = KeySymbolTable::keysymForKeyCode(keyCode);
    if (!keysym) return HotKeyStatus::hotKeyInvalid;
    if (connection_->isBroken() || !ensureKeyboardMap()) return HotKeyStatus::internalErr;

    HotKey hotKey;
    hotKey.keyCode = keyCode;
    hotKey.modifiers = modifiers;
    // Both lookups read keyboard_, so they must come after ensureKeyboardMap.
    hotKey.keycodes = keycodesFor(*keysym);
    hotKey.xModifiers = xModifiers(modifiers);
    if (hotKey.keycodes.empty()) return HotKeyStatus::hotKeyInvalid;
    // The server lets a client grab the same keys twice; the second grab would silently take
    // over the first, so refuse it as the server refuses other clients.
    for (const auto& [otherID, other] : hotKeys_) {
        // The same key with other modifiers is a different hot key and may coexist.
        if (other.xModifiers != hotKey.xModifiers) continue;
        for (auto keycode : hotKey.keycodes)
            if (other.keycodes.count(keycode)) return HotKeyStatus::hotKeyExists;
    }
    std::int32_t status = grab(hotKey);
    if (status == HotKeyStatus::ok) hotKeys_.emplace(id, std::move(hotKey));
    return status;
}

std::int32_t X11HotKeyRegistrar::unregister(std::uint32_t id) {
    auto it = hotKeys_.find(id);
    if (it == hotKeys_.end()) return HotKeyStatus::paramErr;
    ungrab(it->second);
    connection_->flush();
    hotKeys_.erase(it);
    return HotKeyStatus::ok;
}

// Shift and Control have fixed bits in X, while Alt and Super come from the loaded map. With Super
// on Mod4 (0x40), shift plus command gives 0x01 | 0x40 = 0x41. Bits outside these four are
// ignored.
std::uint16_t X11HotKeyRegistrar::xModifiers(std::uint32_t modifiers) const {
    std::uint16_t mask = 0;
    if (modifiers & ModifierMask::shift) mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & ModifierMask::control) mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & ModifierMask::option) mask |= keyboard_.altMask;
    if (modifiers & ModifierMask::command) mask |= keyboard_.superMask;
    return mask;
}

std::vector<X11HotKeyRegistrar::Grab> X11HotKeyRegistrar::grabsFor(const HotKey& hotKey) const {
    // NumLock and CapsLock are part of the state the server matches; grab each combination.
    std::set<std::uint16_t> variants{0, std::uint16_t(XCB_MOD_MASK_LOCK), keyboard_.numLockMask,
                                     std::uint16_t(keyboard_.numLockMask | XCB_MOD_MASK_LOCK)};
    std::vector<Grab> grabs;
    for (auto keycode : hotKey.keycodes)
        for (auto variant : variants) grabs.push_back(Grab{keycode, std::uint16_t(hotKey.xModifiers | variant)});
    return grabs;
}

std::int32_t X11HotKeyRegistrar::grab(HotKey& hotKey) {
    auto wanted = grabsFor(hotKey);
    std::int32_t status = grabAll(wanted);
    if (status == HotKeyStatus::ok) hotKey.grabs = std::move(wanted);
    return status;
}

std::int32_t X11HotKeyRegistrar::grabAll(const std::vector<Grab>& grabs) {
    xcb_connection_t* c = connection_->raw();
    std::vector<std::pair<Grab, xcb_void_cookie_t>> sent;
    for (const auto& g : grabs)
        sent.emplace_back(g, xcb_grab_key_checked(c, 0, connection_->root(), g.modifiers, g.keycode,
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::int32_t status = HotKeyStatus::ok;
    std::vector<Grab> held;
    for (auto& [g, cookie] : sent) {
        Status result = connection_->check(cookie, "grab key");
        if (result.ok()) {
            held.push_back(g);
        } else if (status == HotKeyStatus::ok) {
            status = result.error().code == kBadAccess ? HotKeyStatus::hotKeyExists : HotKeyStatus::internalErr;
        }
    }
    if (status != HotKeyStatus::ok) {
        for (const auto& g : held) xcb_ungrab_key(c, g.keycode, connection_->root(), g.modifiers);
        connection_->flush();
    }
    return status;
}

void X11HotKeyRegistrar::ungrab(HotKey& hotKey) {
    // Releases the modifiers recorded at grab time rather than computing them anew, so it still
    // works after the keyboard's masks have changed. The requests are only queued; callers flush.
    for (const auto& g : hotKey.grabs) xcb_ungrab_key(connection_->raw(), g.keycode, connection_->root(), g.modifiers);
    hotKey.grabs.clear();
}

bool X11HotKeyRegistrar::ensureKeyboardMap() {
    // A failed load leaves loaded false, so the next caller tries again.
    if (!keyboard_.loaded) loadKeyboardMap();
    return keyboard_.loaded;
}

// Builds a fresh map and swaps it in at the end. If the keyboard reply is missing, the previous
// map stays in use; if only the modifier reply is missing, the masks keep the initial values of
// KeyboardMap.
void X11HotKeyRegistrar::loadKeyboardMap() {
    xcb_connection_t* c = connection_->raw();
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto keyboardCookie =
        xcb_get_keyboard_mapping(c, setup->min_keycode, std::uint8_t(setup->max_keycode - setup->min_keycode + 1));
    auto modifierCookie = xcb_get_modifier_mapping(c);
    auto keyboard = connection_->reply(xcb_get_keyboard_mapping_reply, keyboardCookie);
    auto modifiers = connection_->reply(xcb_get_modifier_mapping_reply, modifierCookie);
    if (!keyboard) return;

    KeyboardMap map;
    map.minKeycode = setup->min_keycode;
    map.keysymsPerKeycode = keyboard->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(keyboard.get());
    map.keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(keyboard.get()));
    map.loaded = true;

    if (modifiers) {
        // Which of Mod1...Mod5 carries Super, Alt and NumLock depends on the keyboard.
        const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(modifiers.get());
        int perModifier = modifiers->keycodes_per_modifier;
        std::uint16_t super = 0, alt = 0, numLock = 0;
        // Rows 0 to 2 are Shift, Lock and Control; row 3 is Mod1, whose mask is 1 << 3 = 0x08.
        for (int mod = 3; mod < 8; ++mod) {
            for (int i = 0; i < perModifier; ++i) {
                xcb_keycode_t keycode = keycodes[mod * perModifier + i];
                // Unused slots hold keycode 0, for which the subtraction below would go negative
                // and give a huge index.
                if (keycode < map.minKeycode || map.keysymsPerKeycode == 0) continue;
                // With a minimum keycode of 8 and 7 symbols per keycode, keycode 64 starts at (64
                // - 8) * 7 = 392.
                std::size_t row = std::size_t(keycode - map.minKeycode) * map.keysymsPerKeycode;
                for (std::size_t col = 0; col < map.keysymsPerKeycode && row + col < map.keysyms.size(); ++col) {
                    xcb_keysym_t sym = map.keysyms[row + col];
                    auto bit = std::uint16_t(1u << mod);
                    // The lowest modifier that carries the symbol wins.
                    if ((sym == kSuperL || sym == kSuperR) && !super) super = bit;
                    if ((sym == kAltL || sym == kAltR) && !alt) alt = bit;
                    if (sym == kNumLock && !numLock) numLock = bit;
                }
            }
        }
        if (super) map.superMask = super;
        if (alt) map.altMask = alt;
        // Set even when zero, unlike the two above: zero means no NumLock variant is needed.
        map.numLockMask = numLock;
    }
    keyboard_ = std::move(map);
}

std::set<xcb_keycode_t> X11HotKeyRegistrar::keycodesFor(xcb_keysym_t keysym) const {
    std::set<xcb_keycode_t> found;
    if (keyboard_.keysymsPerKeycode == 0) return found;
    std::size_t count = keyboard_.keysyms.size() / keyboard_.keysymsPerKeycode;
    // The key's own symbol first; a symbol only reachable with shift (column 1) as a fallback.
    for (std::size_t col = 0; col < 2 && col < keyboard_.keysymsPerKeycode && found.empty(); ++col) {
        // The whole column is searched, since several keys can carry the same symbol and each must
        // be grabbed.
        for (std::size_t k = 0; k < count; ++k)
            if (keyboard_.keysyms[k * keyboard_.keysymsPerKeycode + col] == keysym)
                found.insert(xcb_keycode_t(keyboard_.minKeycode + k));
    }
    return found;
}

void X11HotKeyRegistrar::keyboardChanged() {
    if (regrabScheduled_) return;
    regrabScheduled_ = true;
    // A change often comes as several notifications; grab again once they are all in.
    std::weak_ptr<X11HotKeyRegistrar> weak = weak_from_this();
    // The weak reference lets the registrar be destroyed while the task waits; the task then does
    // nothing.
    postToMain([weak] {
        if (auto self = weak.lock()) self->regrabAll();
    });
}

void X11HotKeyRegistrar::regrabAll() {
    regrabScheduled_ = false;
    if (connection_->isBroken()) return;
    // The server also tells of a "new keyboard" each time typing moves to another keyboard, the
    // keys unchanged. A press that lands while no grab is held goes to the focused window, so
    // a grab that stays the same is never released, and a moved one is made before the old
    // one is let go (across registrations: a layout may swap two of their keys).
    loadKeyboardMap();
    std::set<Grab> held, kept;
    for (const auto& [id, hotKey] : hotKeys_) held.insert(hotKey.grabs.begin(), hotKey.grabs.end());
    for (auto& [id, hotKey] : hotKeys_) {
        auto keysym = KeySymbolTable::keysymForKeyCode(hotKey.keyCode);
        hotKey.keycodes = keysym ? keycodesFor(*keysym) : std::set<xcb_keycode_t>{};
        hotKey.xModifiers = xModifiers(hotKey.modifiers);
        auto wanted = grabsFor(hotKey);
        std::vector<Grab> added;
        for (const auto& g : wanted)
            if (!held.count(g) && !kept.count(g)) added.push_back(g);
        std::int32_t status = hotKey.keycodes.empty() ? HotKeyStatus::hotKeyInvalid : grabAll(added);
        if (status == HotKeyStatus::ok) {
            kept.insert(wanted.begin(), wanted.end());
            hotKey.grabs = std::move(wanted);
            continue;
        }
        // Its old keys mean other keys now, and go below. The registration stays; the next
        // keyboard change tries again.
        hotKey.grabs.clear();
        logPlain(str("[panecast] hot key ", ShortcutBinding{hotKey.keyCode, hotKey.modifiers, ""}.display(),
                     " (key code ", hotKey.keyCode, ") could not be grabbed again after a keyboard change, status=",
                     status));
    }
    for (const auto& g : held)
        if (!kept.count(g)) xcb_ungrab_key(connection_->raw(), g.keycode, connection_->root(), g.modifiers);
    connection_->flush();
}

void X11HotKeyRegistrar::onKeyPress(const xcb_key_press_event_t& event) {
    // Without detectable auto-repeat a repeat is a release and a press with the same time.
    bool repeat = event.detail == lastReleasedKeycode_ && event.time == lastReleaseTime_;
    // The key is marked as down before the repeat test returns, because the release half of a
    // repeat pair has just removed it. For a held key, a release and a press both at time 5000
    // count as a repeat.
    bool wasDown = !keysDown_.insert(event.detail).second;
    if (repeat || wasDown) return;

    auto relevant = std::uint16_t(XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | keyboard_.altMask | keyboard_.superMask);
    // Drops CapsLock, NumLock and pointer button bits, so that the state can be compared exactly.
    // With Alt at 0x08 and Super at 0x40 the mask is 0x4D, and Ctrl+Shift with NumLock on, 0x15,
    // becomes 0x05.
    auto state = std::uint16_t(event.state & relevant);
    for (const auto& [id, hotKey] : hotKeys_) {
        if (hotKey.xModifiers != state || !hotKey.keycodes.count(event.detail)) continue;
        // Out of the X event dispatch, and with this registrar kept until the task has run.
        // The key's time goes with the delivery: a window it opens asks for activation with the
        // user's own action, which is what focus-stealing prevention wants to see.
        postToMain([self = shared_from_this(), id = id, time = event.time] {
            X11WindowTools::UserActionTime scope(time);
            // Calls a copy of the callback that is current when the task runs, so installHandler
            // may replace delivery_ during the call.
            if (auto delivery = self->delivery_) delivery(id);
        });
        return;
    }
}

void X11HotKeyRegistrar::onKeyRelease(const xcb_key_release_event_t& event) {
    keysDown_.erase(event.detail);
    // Remembered for the next onKeyPress, which compares keycode and time to recognise a repeat.
    lastReleasedKeycode_ = event.detail;
    lastReleaseTime_ = event.time;
}

}  // namespace panecast
