#pragma once
// A hot-key registrar whose answers a test sets: statuses per key combination for registering
// and unregistering, and the status of installing the handler. It keeps what is registered, logs
// every call in order, and "presses" keys the way a platform would: one main-queue task later.

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/ShortcutBinding.h"
#include "shortcuts/HotKeyRegistrar.h"
#include "support/Log.h"
#include "support/MainQueue.h"

namespace panecast {

class FakeHotKeyRegistrar final : public HotKeyRegistrar {
public:
    using Key = ShortcutBinding::RegistrationKey;

    // ---- answers ----
    std::int32_t installHandlerStatus = HotKeyStatus::ok;
    std::map<Key, std::int32_t> registerStatus;    // by key combination; ok when absent
    std::map<Key, std::int32_t> unregisterStatus;  // by the key combination of the id

    // ---- what happened ----
    std::vector<std::string> calls;  // "installHandler", "register 1/0x1100#5", "unregister 5"
    std::map<std::uint32_t, Key> live;
    int installHandlerCalls = 0;

    std::int32_t installHandler(Delivery d) override {
        ++installHandlerCalls;
        calls.push_back("installHandler");
        delivery = std::move(d);
        return installHandlerStatus;
    }

    std::int32_t registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, std::uint32_t id) override {
        Key key{keyCode, modifiers};
        calls.push_back(str("register ", describe(key), "#", id));
        if (auto it = registerStatus.find(key); it != registerStatus.end() && it->second != HotKeyStatus::ok)
            return it->second;
        if (live.count(id)) return HotKeyStatus::paramErr;
        for (const auto& [other, k] : live)
            if (k == key) return HotKeyStatus::hotKeyExists;
        live.emplace(id, key);
        return HotKeyStatus::ok;
    }

    std::int32_t unregister(std::uint32_t id) override {
        calls.push_back(str("unregister ", id));
        auto it = live.find(id);
        if (it == live.end()) return HotKeyStatus::paramErr;
        if (auto s = unregisterStatus.find(it->second); s != unregisterStatus.end() && s->second != HotKeyStatus::ok)
            return s->second;
        live.erase(it);
        return HotKeyStatus::ok;
    }

    // The identifier a key combination is registered under now.
    std::optional<std::uint32_t> idOf(Key key) const {
        for (const auto& [id, k] : live)
            if (k == key) return id;
        return std::nullopt;
    }

    // A press of a combination: delivered one main-queue task later if it is registered.
    void press(Key key) {
        if (auto id = idOf(key)) pressID(*id);
    }
    // A press reported with an identifier, registered or not.
    void pressID(std::uint32_t id) {
        auto d = delivery;
        postToMain([d, id] {
            if (d) d(id);
        });
    }

    static std::string describe(Key key) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%u/0x%x", key.keyCode, key.modifiers);
        return buffer;
    }

    Delivery delivery;
};

}  // namespace panecast
