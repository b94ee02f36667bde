/*
 * Fetches the shareable content, publishes it as two lists without images, then fills in
 * thumbnails from concurrent captures. The coroutines are static and hold the model weakly: they
 * lock it for a short stretch, let go before waiting, and lock it again afterwards, so a slow
 * answer does not keep the model alive. Serial numbers keep an older answer from replacing newer
 * lists. Two scope objects tie the loading flag and the end of a refresh to destruction, so both
 * also work when a coroutine is torn down.
 */
#include "session/SourcePickerModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sources/SourceLister.h"
#include "support/Log.h"

namespace panecast {

// Ends a refresh's loading when the refresh ends, however it ends (also when its frame is torn
// down because the service dropped an answer), so the indicator cannot stay on for good.
class SourcePickerModel::LoadingScope {
public:
    explicit LoadingScope(const std::shared_ptr<SourcePickerModel>& model) : model_(model) { model->beginLoading(); }
    ~LoadingScope() {
        // With the model gone there is no count left to lower.
        if (auto model = model_.lock()) model->endLoading();
    }
    // A copy would end the same loading twice.
    LoadingScope(const LoadingScope&) = delete;
    LoadingScope& operator=(const LoadingScope&) = delete;

private:
    Weak model_;
};

// The thumbnail captures of one refresh. Every child task holds the group; when the last one
// lets go, finished or torn down, the refresh waiting on `finished` goes on.
class SourcePickerModel::ThumbnailGroup {
public:
    explicit ThumbnailGroup(Promise<bool> finished) : finished_(std::move(finished)) {}
    // Also covers a refresh without sources: the group then dies as soon as the refresh lets go of
    // it, and the wait ends.
    ~ThumbnailGroup() { finished_.resolve(true); }
    ThumbnailGroup(const ThumbnailGroup&) = delete;
    ThumbnailGroup& operator=(const ThumbnailGroup&) = delete;

private:
    Promise<bool> finished_;
};

std::shared_ptr<SourcePickerModel> SourcePickerModel::create(ExcludedWindowIDs excludedWindowIDs,
                                                             std::shared_ptr<CaptureService> captureService,
                                                             std::shared_ptr<WindowServer> windowServer) {
    // Token is private, so the constructor, public for make_shared, cannot be used to make a model
    // without a shared owner, which weak_from_this() needs.
    return std::make_shared<SourcePickerModel>(Token{}, std::move(excludedWindowIDs), std::move(captureService),
                                               std::move(windowServer));
}

SourcePickerModel::SourcePickerModel(Token, ExcludedWindowIDs excludedWindowIDs,
                                     std::shared_ptr<CaptureService> captureService,
                                     std::shared_ptr<WindowServer> windowServer)
    : excludedWindowIDs_(std::move(excludedWindowIDs)),
      captureService_(std::move(captureService)),
      windowServer_(std::move(windowServer)) {}

SourcePickerModel::PixelSize SourcePickerModel::thumbnailSize(double width, double height) {
    // 1920 x 1080 gives 0.5625 and so 480 x 270; a width of 0 counts as 1, which avoids dividing
    // by zero.
    double aspect = height / (width <= 1 ? 1.0 : width);
    double h = std::trunc(kThumbnailWidth * aspect);
    // NaN and absurd heights would not survive the conversion; the service refuses such sizes.
    if (!(h >= 1)) h = 1;
    // Converting a double beyond the int range is undefined, so infinity and huge heights are
    // capped first.
    h = std::min(h, static_cast<double>(std::numeric_limits<int>::max()));
    return PixelSize{kThumbnailWidth, static_cast<int>(h)};
}

Task<void> SourcePickerModel::refresh() { return refresh(weak_from_this()); }

void SourcePickerModel::beginLoading() {
    // A count, because refreshes may overlap: with two under way, the first to end leaves 1 and
    // the flag stays on.
    ++refreshesUnderWay_;
    isLoading_.set(true);
}

void SourcePickerModel::endLoading() {
    refreshesUnderWay_ = std::max(refreshesUnderWay_ - 1, 0);
    if (refreshesUnderWay_ == 0) isLoading_.set(false);
}

Task<void> SourcePickerModel::refresh(Weak weak) {
    std::uint64_t serial = 0;
    std::shared_ptr<CaptureService> service;
    // Optional because it can be made only once the model is locked, yet must last until the
    // coroutine ends.
    std::optional<LoadingScope> loading;
    {
        auto self = alive(weak);
        // Serials start at 1, so the first refresh is never older than the initial 0 in
        // listsFromRefresh_.
        serial = ++self->refreshesStarted_;
        service = self->captureService_;
        loading.emplace(self);
    }
    Result<ShareableContent> fetched = co_await service->shareableContent(true, true);
    auto self = alive(weak);
    if (!fetched) {
        const PlatformError& e = fetched.error();
        logPlain(str("[panecast] picker refresh failed (domain=", e.domain, ", code=", e.code, ")"));
        co_return;
    }
    // A refresh started later already shows what it fetched: this answer is older.
    if (serial < self->listsFromRefresh_) co_return;
    // If refresh 2 answers before refresh 1, this holds 2, and refresh 1 then stops above without
    // capturing anything.
    self->listsFromRefresh_ = serial;

    // Shared and constant, since the captures read this set and the content after the refresh has
    // moved on. An unset function excludes nothing.
    auto excluded = std::make_shared<const std::unordered_set<std::uint32_t>>(
        self->excludedWindowIDs_ ? self->excludedWindowIDs_() : std::unordered_set<std::uint32_t>{});
    auto content = std::make_shared<const ShareableContent>(std::move(fetched).value());
    SourceLister::Lists lists = SourceLister::makeLists(*content, *excluded, *self->windowServer_);

    auto previews = [](const std::vector<CaptureSourceInfo>& infos) {
        std::vector<SourcePreview> out;
        out.reserve(infos.size());
        for (const auto& info : infos) out.push_back(SourcePreview{info.source, info, nullptr});
        return out;
    };
    // Published before the captures start, because apply() needs an entry to put each image on.
    self->displays_.set(previews(lists.displays));
    self->windows_.set(previews(lists.windows));

    Promise<bool> finished;
    auto allCaptured = finished.future();
    {
        // The block drops the refresh's own hold on the group; kept across the wait below, it
        // would stop `finished` from ever resolving.
        auto group = std::make_shared<ThumbnailGroup>(std::move(finished));
        for (const auto* list : {&lists.displays, &lists.windows}) {
            for (const auto& info : *list) spawn(captureThumbnail(weak, info.source, content, excluded, group));
        }
    }
    self.reset();  // the captures may outlast the model; they hold it weakly
    co_await std::move(allCaptured);
    alive(weak);
}

Task<void> SourcePickerModel::captureThumbnail(Weak weak, CaptureSource source,
                                               std::shared_ptr<const ShareableContent> content,
                                               std::shared_ptr<const std::unordered_set<std::uint32_t>> excluded,
                                               std::shared_ptr<ThumbnailGroup> group) {
    std::shared_ptr<CaptureService> service = alive(weak)->captureService_;
    Result<Image> image = co_await thumbnail(std::move(service), source, std::move(content), std::move(excluded));
    auto self = alive(weak);
    // A null image without an error means the content did not have the source.
    if (image && image.value()) self->apply(source, std::move(image).value());
    // Let go only after the image is applied, so the refresh does not finish ahead of it.
    group.reset();
}

Task<Result<SourcePickerModel::Image>> SourcePickerModel::thumbnail(
    std::shared_ptr<CaptureService> service, CaptureSource source, std::shared_ptr<const ShareableContent> content,
    std::shared_ptr<const std::unordered_set<std::uint32_t>> excluded) {
    StreamConfiguration configuration;
    configuration.showsCursor = false;
    configuration.pixelFormat = kPixelFormatBGRA;

    std::optional<ContentFilter> filter;
    PixelSize size;
    if (source.isWindow()) {
        auto it = std::find_if(content->windows.begin(), content->windows.end(),
                               [&](const ShareableWindow& w) { return w.windowID == source.identifier(); });
        if (it == content->windows.end()) co_return Image{};
        filter = ContentFilter::desktopIndependentWindow(it->windowID);
        size = thumbnailSize(it->frame.width, it->frame.height);
    } else {
        auto it = std::find_if(content->displays.begin(), content->displays.end(),
                               [&](const ShareableDisplay& d) { return d.displayID == source.identifier(); });
        if (it == content->displays.end()) co_return Image{};
        std::vector<std::uint32_t> hidden;
        for (const auto& w : content->windows) {
            if (excluded->contains(w.windowID)) hidden.push_back(w.windowID);
        }
        // Our own windows that the content does not list (the border overlay is not a managed
        // window, and may map only later) must stay out of the image all the same.
        std::vector<std::uint32_t> unlisted;
        for (std::uint32_t id : *excluded)
            if (std::find(hidden.begin(), hidden.end(), id) == hidden.end()) unlisted.push_back(id);
        // Set order is unspecified, so sorting makes the list repeatable: with 7 and 3 listed and
        // 9 and 5 unlisted, it becomes 7, 3, 5, 9.
        std::sort(unlisted.begin(), unlisted.end());
        hidden.insert(hidden.end(), unlisted.begin(), unlisted.end());
        filter = ContentFilter::displayExcludingWindows(it->displayID, std::move(hidden));
        size = thumbnailSize(it->width, it->height);
    }
    configuration.width = size.width;
    configuration.height = size.height;
    // The filter is set here, as each branch above either fills it or returns.
    co_return co_await service->captureImage(std::move(*filter), std::move(configuration));
}

void SourcePickerModel::apply(const CaptureSource& source, Image image) {
    for (auto* list : {&displays_, &windows_}) {
        const auto& entries = list->value();
        auto it = std::find_if(entries.begin(), entries.end(), [&](const SourcePreview& p) { return p.id == source; });
        if (it == entries.end()) continue;
        // The image goes into a copy that is then set as a whole; `it` points into the old list,
        // so its position is carried over as an index.
        auto updated = entries;
        updated[static_cast<std::size_t>(it - entries.begin())].image = std::move(image);
        list->set(std::move(updated));
        return;
    }
}

}  // namespace panecast
