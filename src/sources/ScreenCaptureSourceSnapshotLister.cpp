/*
 * Fetches the shareable content from the capture service and has SourceLister turn it into a
 * snapshot. The public method only starts a static coroutine, which waits for the service and then
 * passes on its error or builds the result.
 */
#include "sources/ScreenCaptureSourceSnapshotLister.h"

namespace panecast {

ScreenCaptureSourceSnapshotLister::ScreenCaptureSourceSnapshotLister(std::shared_ptr<CaptureService> captureService,
                                                                     std::shared_ptr<WindowServer> windowServer)
    : captureService_(std::move(captureService)), windowServer_(std::move(windowServer)) {}

Task<Result<SourceLister::Snapshot>> ScreenCaptureSourceSnapshotLister::fetch(
    std::unordered_set<std::uint32_t> excludingWindowIDs) {
    // The services travel with the task, so a lister dropped mid-fetch leaves nothing dangling.
    return fetchFrom(captureService_, windowServer_, std::move(excludingWindowIDs));
}

// The ID set is taken by value because it is read after the wait, when a caller's set could
// already be gone.
Task<Result<SourceLister::Snapshot>> ScreenCaptureSourceSnapshotLister::fetchFrom(
    std::shared_ptr<CaptureService> captureService, std::shared_ptr<WindowServer> windowServer,
    std::unordered_set<std::uint32_t> excludingWindowIDs) {
    // Off-screen windows are needed because makeSnapshot() records existing and on-screen windows
    // separately.
    Result<ShareableContent> content =
        co_await captureService->shareableContent(/*excludingDesktopWindows=*/true, /*onScreenWindowsOnly=*/false);
    if (!content.ok()) co_return content.error();
    co_return SourceLister::makeSnapshot(content.value(), excludingWindowIDs, *windowServer);
}

}  // namespace panecast
