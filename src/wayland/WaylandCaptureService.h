#pragma once
// The capture service on a Wayland session, through the ScreenCast portal's streams.
//
// - shareableContent(): the monitors of the portal session (opened first where it may be, see
//   ScreenCastSession.h) and the windows the user granted; nothing else exists to list.
// - makeStream(): a stream that attaches to the node of its display or window; frames are the
//   node's pictures converted (and fitted, where the configuration asks for another size) into
//   the logic's BGRA, with the pointer drawn from the cursor metadata when asked for, at most at
//   the configured rate. Windows to leave out cannot be left out on Wayland: the filter's list
//   is ignored.
// - captureImage(): the node's newest picture fitted into the configuration's size.

#include <memory>

#include "platform/CaptureService.h"
#include "wayland/ScreenCastSession.h"

namespace panecast::wayland {

inline constexpr const char* kWaylandCaptureErrorDomain = "panecast.WaylandCapture";
enum class WaylandCaptureError : std::int64_t {
    displayNotFound = 3,
    windowNotFound = 4,
    notStarted = 11,
    noPicture = 14,  // the stream sent no picture in time
};

class WaylandCaptureService final : public CaptureService {
public:
    explicit WaylandCaptureService(std::shared_ptr<ScreenCastSession> session);

    Task<Result<ShareableContent>> shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly) override;
    std::shared_ptr<CaptureStream> makeStream(ContentFilter filter, StreamConfiguration configuration,
                                              std::weak_ptr<CaptureStreamDelegate> delegate) override;
    Task<Result<std::shared_ptr<const PixelBuffer>>> captureImage(ContentFilter filter,
                                                                 StreamConfiguration configuration) override;

    // The content as it is now, without opening anything.
    ShareableContent currentContent() const;

private:
    static Task<Result<ShareableContent>> listing(std::shared_ptr<ScreenCastSession> session);
    static Task<Result<std::shared_ptr<const PixelBuffer>>> still(std::shared_ptr<ScreenCastSession> session,
                                                                 ContentFilter filter,
                                                                 StreamConfiguration configuration);
    std::shared_ptr<ScreenCastSession> session_;
};

// The node a filter captures; absent when its display or window is not in the session.
std::shared_ptr<PipeWireNode> nodeForFilter(const ScreenCastSession& session, const ContentFilter& filter);

// A picture converted into `width` x `height` BGRA (its own size where either is 0), fitted
// with its aspect kept, the pointer drawn over it when `cursor` is given.
std::shared_ptr<MemoryPixelBuffer> convertPicture(const PictureView& picture, int width, int height,
                                                  const CursorState* cursor);

}  // namespace panecast::wayland
