// Following the pointer from one monitor to the other, and sharing the monitor that holds the
// output window itself.

#include <algorithm>

#include "SharingFixture.h"

namespace panecast::sharing {
namespace {

using Switching = ColouredMonitors;

struct Sample {
    Clock::time_point at;
    std::vector<Hue> hues;
    bool any(Hue hue) const { return std::find(hues.begin(), hues.end(), hue) != hues.end(); }
    bool all(Hue hue) const {
        return !hues.empty() && std::all_of(hues.begin(), hues.end(), [&](Hue h) { return h == hue; });
    }
};

std::string describe(const std::vector<Sample>& samples, std::size_t around) {
    std::string out;
    const std::size_t first = around > 5 ? around - 5 : 0;
    for (std::size_t i = first; i < std::min(samples.size(), around + 5); ++i) {
        out += "  #" + std::to_string(i) + ":";
        for (Hue h : samples[i].hues) out += std::string(" ") + hueName(h);
        out += "\n";
    }
    return out;
}

TEST_F(Switching, MovingThePointerToTheOtherMonitorSwitchesTheOutputAndTheOldPictureNeverReturns) {
    press("ctrl+super+s");
    ASSERT_TRUE(waitForOutputHue(QPointF(redArea.center()), Hue::red));
    auto before = waitForState(0, kRunning);
    ASSERT_TRUE(before);

    const std::size_t mark = traceMark();
    movePointer(kPointerOnLeft);

    // Read the output as fast as the server answers, through the switch and for a second after
    // the new monitor first shows.
    std::vector<Sample> samples;
    std::optional<Clock::time_point> greenSince;
    eventually(
        [&] {
            Sample s{Clock::now(), outputHuesOnScreen(insideColours())};
            if (s.hues.empty()) return false;
            samples.push_back(s);
            if (!greenSince && s.all(Hue::green)) greenSince = s.at;
            return greenSince && Clock::now() - *greenSince > std::chrono::seconds(1);
        },
        30);
    ASSERT_TRUE(greenSince) << "the output never showed LEFT:\n" << describe(samples, samples.size());

    // Red, then whatever the switch shows (the placeholder), then green: once the old picture
    // has gone it never comes back.
    std::optional<std::size_t> firstNotRed;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (!firstNotRed && !samples[i].any(Hue::red)) firstNotRed = i;
        if (firstNotRed && samples[i].any(Hue::red)) {
            ADD_FAILURE() << "the old monitor's picture came back at sample " << i << " of " << samples.size() << ":\n"
                          << describe(samples, i);
            break;
        }
    }

    auto after = waitForTrace(mark, [&](const TraceLine& t) {
        return t.state == kRunning && t.active != before->active && t.active != "none";
    });
    ASSERT_TRUE(after) << "the trace never showed the other display";
    auto switching = waitForState(mark, kSwitching, 0);
    EXPECT_TRUE(switching) << "no 切替中… between the two displays";
    EXPECT_GT(after->counter("shown"), before->counter("shown"));
    // Frames of the new source keep coming: a change on LEFT reaches the output.
    const std::size_t later = traceMark();
    window("blue", "0000ff", "300x200+100+100");
    auto drawn = waitForTrace(later, [&](const TraceLine& t) { return t.counter("shown") > after->counter("shown"); });
    ASSERT_TRUE(drawn);
    EXPECT_EQ(drawn->active, after->active);
    EXPECT_EQ(drawn->counter("staleDrawn"), 0u);

    // The border went along.
    EXPECT_TRUE(eventually([&] { return screenHue({kLeft.left() + 1, 540}) == Hue::border; }, 30));
    EXPECT_TRUE(eventually([&] { return screenHue({kRight.left() + 1, 540}) == Hue::black; }, 30));
}

TEST_F(Switching, SharingTheMonitorThatHoldsTheOutputWindowShowsWhatIsBehindItNotItself) {
    movePointer(kPointerOnLeft);
    press("ctrl+super+s");
    ASSERT_TRUE(waitForOutputHue(QPointF(redArea.center()), Hue::green))
        << "the output never showed the green window behind it";

    // Everything in the picture outside the green window, the tray panel and the pointer is the
    // desktop's black; a picture holding itself would show the output's title bar and a smaller
    // copy of its picture there, and a captured border its green ring at the edges.
    std::vector<QRectF> allowed;
    auto addWindow = [&](xcb_window_t w) {
        if (auto g = probe_->rootGeometry(probe_->topLevelOf(w))) allowed.push_back(QRectF(g->adjusted(-6, -6, 6, 6)));
    };
    addWindow(green_->window);
    for (xcb_window_t panel : probe_->windowsNamed("panel")) addWindow(panel);
    allowed.push_back(QRectF(QPointF(kPointerOnLeft) - QPointF(40, 40), QSizeF(80, 80)));
    const QRectF greenInterior = QRectF(redArea.adjusted(10, 10, -10, -10));

    struct Count {
        int notBlack = 0, greenInside = 0, insideTotal = 0;
    };
    auto count = [&](const OutputView& v) {
        Count n;
        const PictureMapping mapping = v.mapping();
        const QRect picture = mapping.picture().toAlignedRect().intersected(v.image.rect());
        for (int y = picture.top(); y <= picture.bottom(); ++y) {
            for (int x = picture.left(); x <= picture.right(); ++x) {
                const QPointF source = mapping.toSource(QPointF(x + 0.5, y + 0.5));
                const Hue hue = hueOf(v.image.pixel(x, y));
                if (greenInterior.contains(source)) {
                    ++n.insideTotal;
                    n.greenInside += hue == Hue::green;
                }
                const bool excused =
                    std::any_of(allowed.begin(), allowed.end(), [&](const QRectF& r) { return r.contains(source); });
                if (!excused && hue != Hue::black) ++n.notBlack;
            }
        }
        return n;
    };

    // Every picture for a while, through the window settling at the source's aspect. Read from
    // the window's own pixels (on screen the border runs over its edge), once they are there.
    const xcb_window_t output = findOutputWindow();
    std::optional<OutputView> last;
    ASSERT_TRUE(eventually([&] { return (last = outputContent(output)) && showsGreen(*last); }, 30));
    std::optional<OutputView> mirrored;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(1500)) {
        auto v = outputContent(output);
        if (!v) continue;
        last = v;
        if (!mirrored && count(*v).notBlack > 0) mirrored = v;
    }
    EXPECT_FALSE(mirrored) << "the picture holds more than the desktop behind the output window ("
                           << count(*mirrored).notBlack << " pixels): " << saveForInspection(mirrored->image, "mirror");
    const Count n = count(*last);
    EXPECT_GT(n.greenInside, n.insideTotal * 99 / 100)
        << "the window behind the output is not in the picture: " << saveForInspection(last->image, "green-behind");
}

}  // namespace
}  // namespace panecast::sharing
