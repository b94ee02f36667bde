#pragma once
// What the test desktop shows, read from the X server: windows by owner and title, their
// places, their pixels; and the checks that tell the output window's placeholder from a frame
// of a given source.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace panecast::testing {
class XProbe;
}

namespace panecast::e2e {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// Pixels as 0xRRGGBB, rows top to bottom.
struct Image {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;

    // The share of the pixels within `tolerance` of `rgb` in every channel, leaving out a margin
    // of `margin` (a fraction of each side) where borders and the overlay's ring may show.
    double fraction(std::uint32_t rgb, int tolerance = 12, double margin = 0.05) const;
    // The share of the pixels that are not black (inside the same margin).
    double nonBlackFraction(double margin = 0.05) const;
    // Grey pixels such as antialiased white text on black (channels within a few steps of each other).
    std::size_t greyPixels(double margin = 0.05) const;
    // Writes a PPM file, for a look after a failure.
    bool save(const std::string& path) const;
};

// The output window shows its placeholder: black with the grey notice text, and no colour.
bool looksLikePlaceholder(const Image& image);
std::string summarize(const Image& image);

class Screen {
public:
    explicit Screen(const std::string& display);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    bool connected() const;

    // The managed top-level window of `pid` titled `title`, mapped; none when there is none.
    std::optional<std::uint32_t> findWindow(pid_t pid, const std::string& title);
    // That window is the window manager's active one.
    bool isActive(pid_t pid, const std::string& title);
    // Root coordinates of a window's inside.
    std::optional<Rect> geometry(std::uint32_t window);
    bool isViewable(std::uint32_t window);
    // The window's own pixels, all of them or those of `part` (window coordinates).
    std::optional<Image> grab(std::uint32_t window, std::optional<Rect> part = std::nullopt);
    // What the screen shows in a rectangle of root coordinates, whichever windows show it.
    std::optional<Image> grabScreen(const Rect& r);
    // Asks the window manager to take a window out of its maximised state (KWin maximises a
    // window that starts larger than the work area, and then ignores requests to move it).
    void unmaximize(std::uint32_t window);
    // Destroys a window as its own program would when the user closes it.
    void destroyWindow(std::uint32_t window);
    // A round trip to the X server, and one through the window manager (see testing::XProbe).
    void sync();
    bool windowManagerRoundTrip(double seconds = 30);

private:
    std::unique_ptr<testing::XProbe> probe_;
};

}  // namespace panecast::e2e
