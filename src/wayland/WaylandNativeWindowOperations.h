#pragma once
// The native window operations under a Wayland compositor, which keeps all of them to itself: a
// client cannot leave the compositor's care, learn where its window is or what frame it has,
// keep it above others or on every desktop, read the stacking order or ask for activation
// without a token. Every operation does nothing and every question is answered "unknown"; the
// application shows hidden mode and always on top as unavailable there.

#include "platform/NativeWindowOperations.h"

namespace panecast::wayland {

class WaylandNativeWindowOperations final : public NativeWindowOperations {
public:
    void setUnmanaged(Window, bool) override {}
    bool isFramed(Window) const override { return false; }
    bool isMapped(Window) const override { return false; }
    bool isManaged(Window) const override { return false; }
    bool isTiled(Window) const override { return false; }
    // The compositor alone places windows: a move asked for only makes Qt believe the window is
    // on the other monitor.
    bool managerDecidesMonitor() const override { return true; }
    void leaveMaximized(Window) override {}
    std::optional<NativeRect> geometry(Window) const override { return std::nullopt; }
    void place(Window, const NativeRect&) override {}
    std::optional<NativeMargins> frameExtents(Window) const override { return std::nullopt; }
    std::optional<NativeMargins> requestFrameExtents(Window, int) override { return std::nullopt; }

    void setKeepAbove(Window, bool) override {}
    std::optional<bool> canKeepAbove() const override { return false; }
    void setOnAllDesktops(Window) override {}
    void markAsDesktopElement(Window) override {}
    void floatAboveTiled(Window) override {}
    void setSizeHints(Window, NativeSize, std::optional<NativeAspectRange>) override {}
    // The toolkit cuts the window (Wayland's input and opaque regions are its own).
    bool setShape(Window, const std::vector<NativeRect>&) override { return false; }

    bool isTopmost(Window) const override { return true; }
    Subscription watchStacking(Window, std::function<void()>) override { return {}; }
    Subscription watchDestroyed(Window, std::function<void()>) override { return {}; }
    bool pointerButtonsDown() const override { return false; }
    std::uint32_t userActionTime() const override { return 0; }
    void requestActivation(Window, std::uint32_t) override {}
};

}  // namespace panecast::wayland
