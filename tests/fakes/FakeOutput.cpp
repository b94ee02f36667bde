/*
 * Each fake updates its own public fields first and then appends a short text to its journal, so
 * fakes given the same journal leave one sequence that shows the order of calls across them.
 */
#include "fakes/FakeOutput.h"

#include "support/Log.h"

namespace panecast {

namespace {
// A null journal turns the log off; the fakes' own fields still record the call.
void note(const std::shared_ptr<OutputJournal>& journal, std::string entry) {
    if (journal) journal->push_back(std::move(entry));
}
}  // namespace

void FakeOutputContainer::setContent(PlatformView* view) {
    content = view;
    ++setContentCount;
    // Null stands for the placeholder, as in showsPlaceholder().
    note(journal_, view ? "container.view" : "container.placeholder");
}

FakeOutputWindow::FakeOutputWindow(std::optional<std::int64_t> windowNumber, std::shared_ptr<OutputJournal> journal)
    : journal_(std::move(journal)) {
    // Without a number window_ stays null, and window() returns null.
    if (windowNumber) window_ = std::make_unique<FakePlatformWindow>(*windowNumber);
}

void FakeOutputWindow::show() {
    ++showCount;
    note(journal_, "window.show");
}

void FakeOutputWindow::setHidden(bool value) {
    hiddenCalls.push_back(value);
    hidden = value;
    note(journal_, str("window.hidden ", value ? "true" : "false"));
}

void FakeOutputWindow::matchContentAspectRatio(Size pixelSize) {
    aspectRatios.push_back(pixelSize);
    note(journal_, str("window.aspect ", pixelSize));
}

void FakeOutputWindow::placeAwayFrom(const CaptureSource& source) {
    placedAwayFrom.push_back(source);
    note(journal_, str("window.placeAwayFrom ", source));
}

void FakeOverlay::show(const CaptureSource& source) {
    shown = source;
    showCalls.push_back(source);
    note(journal_, str("overlay.show ", source));
}

// Counted and journaled even when nothing is shown.
void FakeOverlay::hide() {
    shown.reset();
    ++hideCount;
    note(journal_, "overlay.hide");
}

}  // namespace panecast
