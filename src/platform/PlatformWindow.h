#pragma once
// Our own native windows and views as the logic sees them.

#include <cstdint>

namespace panecast {

enum class WindowLevel : int { normal = 0, floating = 3 };

class PlatformWindow {
public:
    virtual ~PlatformWindow() = default;
    // The number the window server knows the window by (the X window id); 0 until it has one.
    virtual std::int64_t windowNumber() const = 0;
    virtual void setLevel(WindowLevel level) = 0;
};

// A view that can be put into the output window's content; opaque to the logic.
class PlatformView {
public:
    virtual ~PlatformView() = default;
};

}  // namespace panecast
