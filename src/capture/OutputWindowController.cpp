#include "capture/OutputWindowController.h"

#include <algorithm>
#include <cmath>

#include "capture/ContentGeometry.h"
#include "support/Log.h"
#include "support/MainQueue.h"

namespace panecast {

namespace {

// Screens that merely share an edge with the frame have an intersection of no area and do not
// count.
bool overlapsAnyScreen(const Rect& frame, const std::vector<Screen>& screens) {
    return std::any_of(screens.begin(), screens.end(),
                       [&](const Screen& s) { return frame.intersection(s.frame).area() > 0; });
}

}  // namespace

OutputWindowController::OutputWindowController(std::shared_ptr<OutputWindowPlatform> window,
                                               std::shared_ptr<WindowServer> windowServer)
    : window_(std::move(window)), windowServer_(std::move(windowServer)) {}

// setUp needs weak_from_this, which yields nothing until a shared_ptr owns the object, so it
// cannot run inside the constructor.
std::shared_ptr<OutputWindowController> OutputWindowController::create(std::shared_ptr<OutputWindowPlatform> window,
                                                                        std::shared_ptr<WindowServer> windowServer,
                                                                        bool alwaysOnTop, bool hidden) {
    auto controller = std::make_shared<OutputWindowController>(std::move(window), std::move(windowServer));
    controller->setUp(alwaysOnTop, hidden);
    return controller;
}

// Centring comes before hiding, so the place remembered for the window's return is the centred
// one.
void OutputWindowController::setUp(bool alwaysOnTop, bool hidden) {
    if (!window_) return;
    window_->setLevel(alwaysOnTop ? WindowLevel::floating : WindowLevel::normal);
    window_->center();

    // The handlers hold the controller weakly: it owns the window, and a strong pointer kept there
    // would form a cycle that frees neither.
    std::weak_ptr<OutputWindowController> weak = weak_from_this();
    window_->setLiveResizeEndedHandler([weak] {
        if (auto self = weak.lock()) self->windowDidEndLiveResize();
    });
    window_->setScreensChangedHandler([weak] {
        if (auto self = weak.lock()) self->screensDidChange();
    });
    window_->setDestroyedHandler([weak] {
        if (auto self = weak.lock()) self->windowWasDestroyed();
    });

    if (hidden && prepareHiddenState()) {
        // Ordered in one turn later, once whoever created us has finished setting up.
        MainQueue::current().post([weak] {
            // The controller may be gone or the window shown again by the time this runs, so both
            // are checked anew.
            auto self = weak.lock();
            if (self && self->isHiddenFromUser_) self->window_->orderFrontRegardless();
        });
    }
}

// Picks the screen to place a frame on. A preferred display wins if it is connected; without a
// preference, the screen whose visible area best matches the frame does. The result is empty only
// when there are no screens.
std::optional<Screen> OutputWindowController::targetScreen(const Rect& frame,
                                                           std::optional<std::uint32_t> preferredDisplay) const {
    std::vector<Screen> screens = windowServer_ ? windowServer_->screens() : std::vector<Screen>{};
    std::optional<Screen> fallback;
    // The main screen counts only if it is also in the list; otherwise the first one listed stands
    // in.
    if (auto main = windowServer_ ? windowServer_->mainScreen() : std::nullopt;
        main && std::find(screens.begin(), screens.end(), *main) != screens.end()) {
        fallback = main;
    } else if (!screens.empty()) {
        fallback = screens.front();
    }

    if (preferredDisplay) {
        auto it = std::find_if(screens.begin(), screens.end(),
                               [&](const Screen& s) { return s.displayNumber == preferredDisplay; });
        if (it != screens.end()) return *it;
        // A preferred display that has gone leads straight to the fallback, without looking at
        // where the frame lies.
        return fallback;
    }
    std::vector<Rect> visibleFrames;
    visibleFrames.reserve(screens.size());
    for (const auto& s : screens) visibleFrames.push_back(s.visibleFrame);
    if (auto index = ContentGeometry::bestIntersectionIndex(frame, visibleFrames)) return screens[*index];
    return fallback;
}

// Adds the window's decoration to a content size and keeps the centre: around a frame at (100,
// 100) of 800 x 600, an outer size of 640 x 480 lands at (180, 160).
Rect OutputWindowController::frameForContentSize(Size contentSize, const Rect& around) const {
    Size size = window_->frameRectForContentRect(Rect(Point{}, contentSize)).size();
    return Rect(around.midX() - size.width / 2, around.midY() - size.height / 2, size.width, size.height);
}

// Gives the largest content of the source's aspect that fits both the remembered bounds and the
// screen's visible area. Bounds of 960 x 800 and a 1920 x 1080 source give a scale of 0.5 and 960
// x 540. Until a source size is known, the frame comes back unchanged.
Rect OutputWindowController::fittedFrame(const Rect& frame, const Screen& screen) const {
    if (!matchedContentSize_ || !aspectSizingBounds_) return frame;
    Size visibleContent = window_->contentRectForFrameRect(screen.visibleFrame).size();
    double availableWidth = std::min(visibleContent.width, aspectSizingBounds_->width);
    double availableHeight = std::min(visibleContent.height, aspectSizingBounds_->height);
    const Size& matched = *matchedContentSize_;
    if (matched.width <= 0 || matched.height <= 0 || availableWidth <= 0 || availableHeight <= 0) return frame;
    double scale = std::min(availableWidth / matched.width, availableHeight / matched.height);
    Size content{std::floor(scale * matched.width), std::floor(scale * matched.height)};
    return frameForContentSize(content, frame);
}

// If clamping yields nothing, the original frame is returned, not the fitted one.
Rect OutputWindowController::fittedAndClamped(const Rect& frame, const Screen& screen) const {
    return ContentGeometry::clampedWindowFrame(fittedFrame(frame, screen), screen.visibleFrame).value_or(frame);
}

// Measured against the full screen frames, not their visible parts, since a parked window must
// also stay clear of panels and docks.
std::optional<Rect> OutputWindowController::parkingFrame(Size size) const {
    std::vector<Rect> frames;
    if (windowServer_) {
        for (const auto& s : windowServer_->screens()) frames.push_back(s.frame);
    }
    return ContentGeometry::offscreenWindowFrame(size, frames);
}

void OutputWindowController::matchContentAspectRatio(Size size) {
    if (!window_ || windowGone_) return;
    Rect reference = isHiddenFromUser_ && lastVisibleFrame_ ? *lastVisibleFrame_ : window_->frame();
    if (!aspectSizingBounds_) aspectSizingBounds_ = window_->contentRectForFrameRect(reference).size();
    const Size bounds = *aspectSizingBounds_;
    if (size.width <= 0 || size.height <= 0 || bounds.width <= 0 || bounds.height <= 0) return;

    matchedContentSize_ = size;
    window_->setContentAspectRatio(size);

    if (!isHiddenFromUser_) {
        Rect newFrame = reference;
        if (auto target = targetScreen(reference, std::nullopt)) newFrame = fittedAndClamped(reference, *target);
        setVisibleFrame(newFrame);
        return;
    }

    double scale = std::min(bounds.height / size.height, bounds.width / size.width);
    Size content{std::floor(size.width * scale), std::floor(size.height * scale)};
    lastVisibleFrame_ = frameForContentSize(content, reference);

    // Resized where it is parked; a larger window would reach into the screens from its corner,
    // so it is parked again beside them instead.
    Rect parked(window_->frame().origin(), lastVisibleFrame_->size());
    std::vector<Screen> screens = windowServer_ ? windowServer_->screens() : std::vector<Screen>{};
    if (overlapsAnyScreen(parked, screens)) {
        if (auto again = parkingFrame(parked.size())) parked = *again;
    }
    window_->setFrame(parked, false);
}

void OutputWindowController::windowDidEndLiveResize() {
    if (!window_ || windowGone_) return;
    const Rect frame = window_->frame();
    const Size content = window_->contentRectForFrameRect(frame).size();
    aspectSizingBounds_ = content;
    // Some managers apply a size as given, aspect hints or not (xdotool windowsize on xfwm4 and
    // fluxbox): the window is fitted to the source's aspect here. A tiling manager decides the
    // size itself; so does one that puts back the size the last fit was made from.
    if (isHiddenFromUser_ || !matchedContentSize_ || window_->isTiled()) return;
    if (refusedFitContent_ && *refusedFitContent_ == content) {
        refusedFitContent_.reset();
        return;
    }
    auto target = targetScreen(frame, std::nullopt);
    if (!target) return;
    const Rect fitted = fittedAndClamped(frame, *target);
    const Size fittedContent = window_->contentRectForFrameRect(fitted).size();
    // Within a few pixels is the manager's own rounding of the aspect hint, not a letterbox.
    auto near = [](double a, double b) { return std::abs(a - b) <= std::max(2.0, 0.005 * std::max(a, b)); };
    if (near(fittedContent.width, content.width) && near(fittedContent.height, content.height)) {
        refusedFitContent_.reset();
        return;
    }
    refusedFitContent_ = content;
    setVisibleFrame(fitted);
}

void OutputWindowController::notePlacementByUser() {
    if (!window_ || windowGone_ || isHiddenFromUser_ || !placedFrame_ || placedByUser_) return;
    // Its top left corner, which a resize from the lower right (the usual one) leaves where it
    // was. The manager's own nudges (its frame, a panel it keeps clear) are not the user's.
    constexpr double kNudge = 48;
    const Rect now = window_->frame();
    if (std::abs(now.minX() - placedFrame_->minX()) > kNudge || std::abs(now.maxY() - placedFrame_->maxY()) > kNudge)
        placedByUser_ = true;
}

void OutputWindowController::setVisibleFrame(const Rect& frame) {
    notePlacementByUser();
    window_->setFrame(frame, true);
    placedFrame_ = frame;
}

void OutputWindowController::placeAwayFrom(const CaptureSource& source) {
    if (!window_ || windowGone_ || window_->managerDecidesMonitor()) return;
    const auto shared = source.displayID();
    if (!shared) return;  // a window's own contents are captured, whatever covers it
    if (!isHiddenFromUser_) notePlacementByUser();
    if (placedByUser_) return;
    // A parked window stays parked; the place it comes back to is the one that counts.
    const Rect frame = isHiddenFromUser_ ? lastVisibleFrame_.value_or(window_->frame()) : window_->frame();
    const auto current = targetScreen(frame, isHiddenFromUser_ ? lastVisibleDisplayID_ : std::nullopt);
    if (!current) return;
    // Any part of it on the shared monitor is in the picture: a window the manager placed
    // across two monitors (KWin centres one on their seam where it sees them as one screen)
    // moves too, also when most of it stands on the other.
    const auto screens = windowServer_->screens();
    const auto sharedScreen = std::find_if(screens.begin(), screens.end(),
                                           [&](const Screen& s) { return s.displayNumber == shared; });
    const bool onShared = current->displayNumber == shared ||
                          (!isHiddenFromUser_ && sharedScreen != screens.end() &&
                           !frame.intersection(sharedScreen->frame).isEmpty());
    if (!onShared) return;

    const auto main = windowServer_->mainScreen();
    std::optional<Screen> away;
    for (const Screen& s : windowServer_->screens()) {
        if (s.displayNumber == shared) continue;
        if (main && s == *main) {
            away = s;
            break;
        }
        if (!away || s.visibleFrame.area() > away->visibleFrame.area()) away = s;
    }
    if (!away) return;
    const Rect& area = away->visibleFrame;
    const Rect sized = fittedAndClamped(Rect(area.origin(), frame.size()), *away);
    const Rect placed(area.midX() - sized.width / 2, area.midY() - sized.height / 2, sized.width, sized.height);
    lastVisibleFrame_ = placed;
    if (isHiddenFromUser_) {
        lastVisibleDisplayID_ = away->displayNumber;
        lastVisibleRelativePlacement_ = ContentGeometry::relativePlacement(placed, area);
        return;
    }
    window_->leaveMaximized();
    setVisibleFrame(placed);
}

// A screen added or moved can cover the parking place and expose the hidden window, which is then
// parked afresh. A visible window is left alone.
void OutputWindowController::screensDidChange() {
    if (!window_ || !isHiddenFromUser_ || windowGone_) return;
    Rect frame = window_->frame();
    std::vector<Screen> screens = windowServer_ ? windowServer_->screens() : std::vector<Screen>{};
    if (!overlapsAnyScreen(frame, screens)) return;
    if (auto parked = parkingFrame(frame.size())) window_->setFrame(*parked, false);
}

// The flag is set before the callback, so a show() called from there already makes a new window;
// it also keeps one loss from being reported twice.
void OutputWindowController::windowWasDestroyed() {
    if (!window_ || windowGone_) return;
    windowGone_ = true;
    logPlain("[panecast] the output window was destroyed by another program; a new one opens when it is next shown, "
             "and the call must share that one again");
    if (windowLost_) windowLost_();
}

void OutputWindowController::reviveWindowIfGone() {
    if (!windowGone_) return;
    windowGone_ = false;
    // Read before the window is recreated. While the window was gone, setHidden changed only the
    // controller's state, so this still tells whether the old one was parked.
    const bool wasParked = window_->allowsOffscreenPositioning();
    window_->recreate();
    // The new window stands where the old one stood; a hidden one is parked again and keeps the
    // place the user last saw it at for its return, and one shown again meanwhile goes back there.
    if (isHiddenFromUser_) {
        window_->setAllowsOffscreenPositioning(true);
        if (auto parking = parkingFrame(window_->frame().size())) window_->setFrame(*parking, false);
    } else if (wasParked && lastVisibleFrame_) {
        window_->setFrame(*lastVisibleFrame_, false);
    }
    logPlain(str("[panecast] a new output window is open (window ", window_->windowNumber(),
                 "); share it again in the call"));
}

void OutputWindowController::show() {
    if (!window_) return;
    reviveWindowIfGone();
    if (isHiddenFromUser_) {
        if (window_->isMiniaturized()) window_->deminiaturize();
    } else {
        // A window the user minimised comes back, as "make key and order front" brings one back.
        if (window_->isMiniaturized()) window_->deminiaturize();
        if (window_->isFullScreen()) window_->exitFullScreen();
        window_->activateApplication();
        Rect frame = window_->frame();
        Rect newFrame = frame;
        if (auto target = targetScreen(frame, std::nullopt)) newFrame = fittedAndClamped(frame, *target);
        lastVisibleFrame_ = newFrame;
        setVisibleFrame(newFrame);
        window_->makeKeyAndOrderFront();
    }
    window_->orderFrontRegardless();
}

bool OutputWindowController::prepareHiddenState() {
    Rect frame = window_->frame();
    auto parking = parkingFrame(frame.size());
    if (!parking) return false;
    notePlacementByUser();

    lastVisibleFrame_ = frame;
    if (auto target = targetScreen(frame, std::nullopt)) {
        lastVisibleDisplayID_ = target->displayNumber;
        lastVisibleRelativePlacement_ = ContentGeometry::relativePlacement(frame, target->visibleFrame);
    } else {
        lastVisibleDisplayID_.reset();
        lastVisibleRelativePlacement_.reset();
    }
    isHiddenFromUser_ = true;
    window_->setAllowsOffscreenPositioning(true);
    window_->setFrame(*parking, false);
    if (window_->isMiniaturized()) window_->deminiaturize();
    return true;
}

void OutputWindowController::setHidden(bool hidden) {
    if (!window_) return;
    if (windowGone_) {
        // Nothing to move: the new window takes the state when it is made.
        if (hidden && !isHiddenFromUser_) {
            const Rect frame = window_->frame();
            lastVisibleFrame_ = frame;
            auto target = targetScreen(frame, std::nullopt);
            lastVisibleDisplayID_ = target ? std::optional(target->displayNumber) : std::nullopt;
            lastVisibleRelativePlacement_ =
                target ? ContentGeometry::relativePlacement(frame, target->visibleFrame) : std::nullopt;
        }
        isHiddenFromUser_ = hidden;
        return;
    }
    if (hidden) {
        if (isHiddenFromUser_) return;
        if (prepareHiddenState()) window_->orderFrontRegardless();
        return;
    }

    if (!isHiddenFromUser_) return;
    isHiddenFromUser_ = false;
    window_->setAllowsOffscreenPositioning(false);
    Rect base = lastVisibleFrame_.value_or(window_->frame());
    Rect newFrame = base;
    if (auto target = targetScreen(base, lastVisibleDisplayID_)) {
        Rect candidate = fittedFrame(base, *target);
        // A fit that differs from the frame the window had only by the rounding down to whole
        // pixels is that frame: refitting a size fitted before, or one the user chose, would
        // otherwise take a pixel off the window each time it comes back.
        if (std::abs(candidate.width - base.width) <= 1 && std::abs(candidate.height - base.height) <= 1) {
            candidate = base;
        }
        if (lastVisibleRelativePlacement_) {
            if (auto positioned = ContentGeometry::positionedWindowFrame(candidate.size(), *lastVisibleRelativePlacement_,
                                                                         target->visibleFrame)) {
                candidate = *positioned;
            }
        }
        newFrame = ContentGeometry::clampedWindowFrame(candidate, target->visibleFrame).value_or(base);
    }
    lastVisibleFrame_ = newFrame;
    window_->setFrame(newFrame, true);
    placedFrame_ = newFrame;
    window_->orderFrontRegardless();
}

}  // namespace panecast
