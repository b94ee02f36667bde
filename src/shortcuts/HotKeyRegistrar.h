#pragma once
// HotKeyRegistrar: the platform's system-wide hot keys, as the shortcut registry uses them.
// Every call returns a signed 32-bit platform status, 0 for success. Main thread only.

#include <cstdint>
#include <functional>

namespace panecast {

// Statuses with a fixed meaning for every registrar; any other non-zero status is the
// platform's own and is passed through unchanged.
namespace HotKeyStatus {
inline constexpr std::int32_t ok = 0;
// A registration that reported success without a handle, or an identifier never registered.
inline constexpr std::int32_t paramErr = -50;
// Something went wrong inside the hot-key service (it is not available at all, say).
inline constexpr std::int32_t internalErr = -9868;
// The combination is held already, by this or another program.
inline constexpr std::int32_t hotKeyExists = -9878;
// The key cannot be registered (the keyboard has no key for it).
inline constexpr std::int32_t hotKeyInvalid = -9879;
}  // namespace HotKeyStatus

class HotKeyRegistrar {
public:
    // Receives the identifier of a pressed hot key. Always called on the main thread, one
    // main-queue task after the platform reported the press and never inside the platform's
    // event dispatch, so what it runs may register keys or open windows.
    using Delivery = std::function<void(std::uint32_t id)>;

    virtual ~HotKeyRegistrar() = default;

    // Starts receiving hot-key presses if not yet done, and makes `delivery` the one callback
    // that gets them (replacing an earlier one).
    virtual std::int32_t installHandler(Delivery delivery) = 0;
    // Registers the stored key code with the stored modifier mask under `id`.
    virtual std::int32_t registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, std::uint32_t id) = 0;
    // Unregisters the key registered under `id` and forgets it; paramErr for an unknown id.
    virtual std::int32_t unregister(std::uint32_t id) = 0;
};

}  // namespace panecast
