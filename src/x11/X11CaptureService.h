#pragma once
// X11CaptureService: the capture service on X11.
//
// - shareableContent(): the monitors (display number and size) and the window list of the
//   window server, front to back, each window with its owning application.
// - makeStream(): an X11CaptureStream, which captures on a thread and connection of its own.
// - captureImage(): one frame of a display (minus its excluded windows) or of one window, read
//   on a worker thread (never the main thread), scaled down by the X server into the
//   configuration's size and letterboxed on black. Requests waiting together are served
//   together, each as soon as the windows it shows have their pictures.

#include <memory>
#include <string>

#include "platform/CaptureService.h"
#include "platform/WindowServer.h"

namespace panecast {

class X11CaptureService final : public CaptureService {
public:
    // `windowServer` lists screens and windows on the main thread; `display` names the X display
    // (empty: $DISPLAY).
    explicit X11CaptureService(std::shared_ptr<WindowServer> windowServer, std::string display = {});
    ~X11CaptureService() override;

    Task<Result<ShareableContent>> shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly) override;
    std::shared_ptr<CaptureStream> makeStream(ContentFilter filter, StreamConfiguration configuration,
                                              std::weak_ptr<CaptureStreamDelegate> delegate) override;
    Task<Result<std::shared_ptr<const PixelBuffer>>> captureImage(ContentFilter filter,
                                                                 StreamConfiguration configuration) override;

    // The lists as shareableContent() answers them, synchronously.
    Result<ShareableContent> currentContent(bool excludingDesktopWindows, bool onScreenWindowsOnly);

    class StillWorker;

private:
    static Task<Result<std::shared_ptr<const PixelBuffer>>> still(std::shared_ptr<StillWorker> worker,
                                                                 ContentFilter filter,
                                                                 StreamConfiguration configuration);

    std::shared_ptr<WindowServer> windowServer_;
    std::string display_;
    std::shared_ptr<StillWorker> still_;
};

}  // namespace panecast
