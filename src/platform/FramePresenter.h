#pragma once
// Shows frames in one of our native windows by having the window system scale them there, on a
// thread of the presenter's own: the view only hands frames over. A desktop that cannot present
// this way offers no factory, and the views draw the frames themselves.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/CaptureService.h"

namespace panecast {

class FramePresenter {
public:
    // Told on the presenter's thread: `token` was drawn at steady-clock second `drawnAt`, or was
    // replaced by a newer frame before it could be drawn.
    struct Handlers {
        std::function<void(std::uint64_t token, double drawnAt)> drawn;
        std::function<void(std::uint64_t token)> dropped;
    };

    virtual ~FramePresenter() = default;

    // Shows `pixels` fitted with its aspect kept, centred on black, in the native window
    // `windowNumber` of width x height device pixels; null pixels show black, and a size of 0 x 0
    // draws nothing and only lets go of the frame shown last. Returns at once.
    virtual void present(std::int64_t windowNumber, int width, int height, std::shared_ptr<const PixelBuffer> pixels,
                         std::uint64_t token) = 0;
};

// A new presenter reporting to the handlers; null when the window system lacks what it needs.
using FramePresenterFactory = std::function<std::unique_ptr<FramePresenter>(FramePresenter::Handlers)>;

}  // namespace panecast
