#pragma once
// Lists sources through the screen-capture service. Holds no state of its own.

#include <memory>

#include "platform/CaptureService.h"
#include "platform/WindowServer.h"
#include "sources/SourceLister.h"

namespace panecast {

class ScreenCaptureSourceSnapshotLister final : public SourceSnapshotListing {
public:
    // The window server names the displays and tells our own bundle identifier.
    ScreenCaptureSourceSnapshotLister(std::shared_ptr<CaptureService> captureService,
                                      std::shared_ptr<WindowServer> windowServer);

    // Asks for the shareable content without desktop windows, off-screen windows included;
    // a service error fails the fetch unchanged.
    Task<Result<SourceLister::Snapshot>> fetch(std::unordered_set<std::uint32_t> excludingWindowIDs) override;

private:
    static Task<Result<SourceLister::Snapshot>> fetchFrom(std::shared_ptr<CaptureService> captureService,
                                                          std::shared_ptr<WindowServer> windowServer,
                                                          std::unordered_set<std::uint32_t> excludingWindowIDs);
    std::shared_ptr<CaptureService> captureService_;
    std::shared_ptr<WindowServer> windowServer_;
};

}  // namespace panecast
