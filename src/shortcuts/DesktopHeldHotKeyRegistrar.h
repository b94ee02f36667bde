#pragma once
// The registrar where the desktop holds our keys (DesktopShortcuts): nothing is grabbed or
// delivered here (the desktop runs `panecast --action NAME`, or its portal signals), but the
// registry still refuses duplicate and invalid sets and the coordinator still stores only a set
// the registry took, so what the desktop is given is always a consistent set. Every key
// "registers"; what the desktop really binds is DesktopShortcuts::states().

#include <set>

#include "shortcuts/HotKeyRegistrar.h"

namespace panecast {

class DesktopHeldHotKeyRegistrar final : public HotKeyRegistrar {
public:
    std::int32_t installHandler(Delivery) override { return HotKeyStatus::ok; }
    std::int32_t registerHotKey(std::uint32_t, std::uint32_t, std::uint32_t id) override {
        ids_.insert(id);
        return HotKeyStatus::ok;
    }
    std::int32_t unregister(std::uint32_t id) override {
        return ids_.erase(id) ? HotKeyStatus::ok : HotKeyStatus::paramErr;
    }

private:
    std::set<std::uint32_t> ids_;
};

}  // namespace panecast
