#pragma once
// Fakes of the output side the session drives: the output container, the output window and the
// active-source overlay. Each records what it was asked, and all of them can write into one
// shared journal so a test can check the order of calls across them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/FrameRendering.h"
#include "capture/OutputControlling.h"
#include "platform/PlatformWindow.h"

namespace panecast {

// Calls in the order they happened, as short texts ("container.placeholder", "overlay.show display 1").
using OutputJournal = std::vector<std::string>;

class FakePlatformWindow final : public PlatformWindow {
public:
    explicit FakePlatformWindow(std::int64_t number = 0) : number_(number) {}
    std::int64_t windowNumber() const override { return number_; }
    void setLevel(WindowLevel level) override { levels.push_back(level); }
    void setWindowNumber(std::int64_t n) { number_ = n; }

    std::vector<WindowLevel> levels;  // every level set, in order

private:
    std::int64_t number_;
};

class FakePlatformView final : public PlatformView {};

class FakeOutputContainer final : public OutputContentControlling {
public:
    explicit FakeOutputContainer(std::shared_ptr<OutputJournal> journal = nullptr) : journal_(std::move(journal)) {}
    void setContent(PlatformView* view) override;

    bool showsPlaceholder() const { return content == nullptr; }

    PlatformView* content = nullptr;
    int setContentCount = 0;

private:
    std::shared_ptr<OutputJournal> journal_;
};

class FakeOutputWindow final : public OutputWindowControlling {
public:
    // Without a window number the fake has no window at all.
    explicit FakeOutputWindow(std::optional<std::int64_t> windowNumber = 101,
                              std::shared_ptr<OutputJournal> journal = nullptr);

    PlatformWindow* window() override { return window_.get(); }
    void show() override;
    void setHidden(bool hidden) override;
    void matchContentAspectRatio(Size pixelSize) override;
    void placeAwayFrom(const CaptureSource& source) override;

    FakePlatformWindow* fakeWindow() { return window_.get(); }

    int showCount = 0;
    std::vector<bool> hiddenCalls;
    std::optional<bool> hidden;
    std::vector<Size> aspectRatios;
    std::vector<CaptureSource> placedAwayFrom;

private:
    std::unique_ptr<FakePlatformWindow> window_;
    std::shared_ptr<OutputJournal> journal_;
};

class FakeOverlay final : public ActiveSourceOverlayControlling {
public:
    explicit FakeOverlay(std::int64_t windowNumber = 202, std::shared_ptr<OutputJournal> journal = nullptr)
        : window_(windowNumber), journal_(std::move(journal)) {}

    PlatformWindow* window() override { return &window_; }
    void show(const CaptureSource& source) override;
    void hide() override;

    FakePlatformWindow& fakeWindow() { return window_; }
    bool isVisible() const { return shown.has_value(); }

    std::optional<CaptureSource> shown;  // what the outline follows now; absent when hidden
    std::vector<CaptureSource> showCalls;
    int hideCount = 0;

private:
    FakePlatformWindow window_;
    std::shared_ptr<OutputJournal> journal_;
};

}  // namespace panecast
