#pragma once
// SourcePickerModel: what the source picker shows. It lists the shareable displays and windows
// and captures one still thumbnail per source. Main thread only; made with create() because its
// tasks hold it weakly.
//
// A refresh replaces both lists at once with entries that have no image yet, then captures every
// thumbnail concurrently; each image lands, as it arrives, on the first entry with the same
// source (displays first, then windows) and is dropped when the lists no longer hold that source.
// A refresh whose fetch fails keeps the lists as they were.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "model/CaptureSource.h"
#include "platform/CaptureService.h"
#include "platform/WindowServer.h"
#include "support/Published.h"
#include "support/Task.h"

namespace panecast {

// One listed source with its thumbnail.
struct SourcePreview {
    CaptureSource id = CaptureSource::display(0);
    CaptureSourceInfo info;
    // Absent until captured, and for good when the capture failed. BGRA, 480 pixels wide.
    std::shared_ptr<const PixelBuffer> image;

    friend bool operator==(const SourcePreview&, const SourcePreview&) = default;
};

class SourcePickerModel final : public std::enable_shared_from_this<SourcePickerModel> {
    struct Token {};

public:
    using ExcludedWindowIDs = std::function<std::unordered_set<std::uint32_t>()>;

    static constexpr int kThumbnailWidth = 480;

    struct PixelSize {
        int width = 0;
        int height = 0;
        friend bool operator==(const PixelSize&, const PixelSize&) = default;
    };

    // `excludedWindowIDs` names the windows to keep out of the lists and out of display
    // thumbnails (our own windows); it is asked once per refresh. `windowServer` supplies the
    // display titles.
    static std::shared_ptr<SourcePickerModel> create(ExcludedWindowIDs excludedWindowIDs,
                                                     std::shared_ptr<CaptureService> captureService,
                                                     std::shared_ptr<WindowServer> windowServer);
    SourcePickerModel(Token, ExcludedWindowIDs excludedWindowIDs, std::shared_ptr<CaptureService> captureService,
                      std::shared_ptr<WindowServer> windowServer);
    SourcePickerModel(const SourcePickerModel&) = delete;
    SourcePickerModel& operator=(const SourcePickerModel&) = delete;

    const Published<std::vector<SourcePreview>>& displays() const { return displays_; }
    const Published<std::vector<SourcePreview>>& windows() const { return windows_; }
    // True from the start of a refresh until every refresh under way has ended (all its
    // thumbnails in, or its fetch failed).
    const Published<bool>& isLoading() const { return isLoading_; }

    // Relists the sources and recaptures every thumbnail; ends when the last capture has
    // answered. Never fails; does nothing once the model is gone.
    Task<void> refresh();

    // The pixel size of a thumbnail of a source `width` x `height` points: 480 wide, 480 times
    // the aspect (height / width, a width of 1 or less counting as 1) high, truncated, at least 1.
    static PixelSize thumbnailSize(double width, double height);

private:
    using Weak = std::weak_ptr<SourcePickerModel>;
    using Image = std::shared_ptr<const PixelBuffer>;
    class ThumbnailGroup;
    class LoadingScope;

    static Task<void> refresh(Weak weak);
    static Task<void> captureThumbnail(Weak weak, CaptureSource source, std::shared_ptr<const ShareableContent> content,
                                       std::shared_ptr<const std::unordered_set<std::uint32_t>> excluded,
                                       std::shared_ptr<ThumbnailGroup> group);
    // The image of one source from the given content; null when the content does not have it.
    static Task<Result<Image>> thumbnail(std::shared_ptr<CaptureService> service, CaptureSource source,
                                         std::shared_ptr<const ShareableContent> content,
                                         std::shared_ptr<const std::unordered_set<std::uint32_t>> excluded);
    void apply(const CaptureSource& source, Image image);
    void beginLoading();
    void endLoading();

    ExcludedWindowIDs excludedWindowIDs_;
    std::shared_ptr<CaptureService> captureService_;
    std::shared_ptr<WindowServer> windowServer_;
    Published<std::vector<SourcePreview>> displays_;
    Published<std::vector<SourcePreview>> windows_;
    Published<bool> isLoading_{false};
    int refreshesUnderWay_ = 0;
    std::uint64_t refreshesStarted_ = 0;
    // The refresh whose lists are shown; an older refresh answering later leaves them alone.
    std::uint64_t listsFromRefresh_ = 0;
};

}  // namespace panecast
