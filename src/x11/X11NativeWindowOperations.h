#pragma once
// The native window operations on X11, over X11WindowTools on Qt's own connection (so they are
// ordered with the requests Qt sends for the same windows). The stacking and destruction watches
// read Qt's events through one native event filter; other clients' windows mapped or raised are
// heard of on a connection of the operations' own that watches the whole root, opened when the
// first stacking watch begins. On a platform other than xcb (the offscreen platform of the
// widget tests) every operation does nothing and every question is answered "unknown".

#include <QAbstractNativeEventFilter>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/NativeWindowOperations.h"

namespace panecast {

class XConnection;

class X11NativeWindowOperations final : public NativeWindowOperations, private QAbstractNativeEventFilter {
public:
    // Needs the GUI application to exist.
    X11NativeWindowOperations();
    ~X11NativeWindowOperations() override;
    X11NativeWindowOperations(const X11NativeWindowOperations&) = delete;
    X11NativeWindowOperations& operator=(const X11NativeWindowOperations&) = delete;

    void setUnmanaged(Window window, bool unmanaged) override;
    bool isFramed(Window window) const override;
    bool isMapped(Window window) const override;
    bool isManaged(Window window) const override;
    bool isTiled(Window window) const override;
    bool managerDecidesMonitor() const override;
    void leaveMaximized(Window window) override;
    std::optional<NativeRect> geometry(Window window) const override;
    void place(Window window, const NativeRect& area) override;
    std::optional<NativeMargins> frameExtents(Window window) const override;
    std::optional<NativeMargins> requestFrameExtents(Window window, int timeoutMs) override;

    void setKeepAbove(Window window, bool above) override;
    std::optional<bool> canKeepAbove() const override;
    void setOnAllDesktops(Window window) override;
    void markAsDesktopElement(Window window) override;
    void floatAboveTiled(Window window) override;
    void setSizeHints(Window window, NativeSize minimum, std::optional<NativeAspectRange> aspect) override;
    bool setShape(Window window, const std::vector<NativeRect>& rectangles) override;

    bool isTopmost(Window window) const override;
    Subscription watchStacking(Window window, std::function<void()> restacked) override;
    Subscription watchDestroyed(Window window, std::function<void()> destroyed) override;
    bool pointerButtonsDown() const override;
    std::uint32_t userActionTime() const override;
    void requestActivation(Window window, std::uint32_t time) override;

private:
    struct Watch {
        std::uint64_t id = 0;
        std::uint32_t window = 0;
        std::function<void()> call;
    };
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    Subscription add(std::vector<Watch>& watches, Window window, std::function<void()> call);
    void notify(const std::vector<Watch>& watches, std::uint32_t window, bool anyWindow);
    void watchRoot();

    std::vector<Watch> stacking_;
    std::vector<Watch> destroyed_;
    std::uint64_t nextWatch_ = 1;
    std::uint32_t stackingAtom_ = 0;
    std::shared_ptr<XConnection> rootWatch_;
    std::vector<Subscription> rootSubscriptions_;
};

}  // namespace panecast
