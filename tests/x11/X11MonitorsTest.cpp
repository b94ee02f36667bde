// Screen arithmetic and property decoding; no display needed.
#include "x11/X11Monitors.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstring>

#include "desktop/ProcessInfo.h"
#include "x11/XProperties.h"

namespace panecast {
namespace {

// Feeds hand-built monitors, struts and byte strings to the pure functions behind the X11 backend
// and compares the results with values worked out by hand. The strut tests call visibleArea
// directly in X's top-down coordinates, while the makeScreens tests expect frames whose y runs
// upwards from the bottom of the primary monitor. The remaining tests cover the display number
// hash, EDID parsing, text decoding and process lookup. The tests share no state, so they can run
// in any order.
X11Monitor monitor(std::string name, Rect r, bool primary = false) {
    X11Monitor m;
    m.name = std::move(name);
    m.rect = r;
    m.primary = primary;
    return m;
}

// The list must be one that fromProperty accepts, since its optional is dereferenced directly:
// four widths (left, right, top, bottom), or twelve with a start and end for each edge. The root
// is fixed at 3840x1080, so right struts count from x = 3840.
X11Strut strut(std::initializer_list<std::uint32_t> values) {
    std::vector<std::uint32_t> v(values);
    return *X11Strut::fromProperty(v, 3840, 1080);
}

TEST(X11Monitors, StrutsCutOnlyTheMonitorsTheirBandsReach) {
    const Rect left(0, 0, 1920, 1080), right(1920, 0, 1920, 1080);
    struct Case {
        const char* what;
        X11Strut s;
        Rect expectLeft, expectRight;
    };
    // Band ends are inclusive: 1918 to 1919 still covers the left monitor's last two columns and
    // leaves 1080 - 24 = 1056 rows, but misses the right monitor, which starts at 1920. Four
    // values carry no band, so both monitors lose the strip.
    const Case cases[] = {
        {"a top panel over the left monitor's right end",
         strut({0, 0, 24, 0, 0, 0, 0, 0, 1918, 1919, 0, 0}), Rect(0, 24, 1920, 1056), right},
        {"a bottom panel spanning both", strut({0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0, 3839}), Rect(0, 0, 1920, 1050),
         Rect(1920, 0, 1920, 1050)},
        {"a left dock only touches the left monitor", strut({64, 0, 0, 0, 0, 1079, 0, 0, 0, 0, 0, 0}),
         Rect(64, 0, 1856, 1080), right},
        {"a right dock only touches the right monitor", strut({0, 48, 0, 0, 0, 0, 100, 900, 0, 0, 0, 0}), left,
         Rect(1920, 0, 1872, 1080)},
        {"a plain strut reserves its whole edge", strut({0, 0, 20, 0}), Rect(0, 20, 1920, 1060),
         Rect(1920, 20, 1920, 1060)},
        {"a band that ends before a monitor leaves it alone", strut({0, 0, 24, 0, 0, 0, 0, 0, 0, 1919, 0, 0}),
         Rect(0, 24, 1920, 1056), right},
    };
    for (const Case& c : cases) {
        std::array<X11Strut, 1> s{c.s};
        EXPECT_EQ(visibleArea(left, s, 3840, 1080), c.expectLeft) << c.what;
        EXPECT_EQ(visibleArea(right, s, 3840, 1080), c.expectRight) << c.what;
    }
}

TEST(X11Monitors, AStrutThatSwallowsAMonitorLeavesAnEmptyAreaNotANegativeOne) {
    // The strut is wider than the monitor: 1920 - 2000 would give a width of -80, so the result
    // has to be clamped to 0.
    std::array<X11Strut, 1> s{strut({2000, 0, 0, 0, 0, 1079, 0, 0, 0, 0, 0, 0})};
    Rect r = visibleArea(Rect(0, 0, 1920, 1080), s, 3840, 1080);
    EXPECT_GE(r.width, 0);
    EXPECT_EQ(r.width, 0);
}

TEST(X11Monitors, MalformedStrutPropertiesAreIgnored) {
    std::vector<std::uint32_t> three{1, 2, 3};
    EXPECT_FALSE(X11Strut::fromProperty(three, 100, 100));
}

TEST(X11Monitors, ScreensPutThePrimaryFirstAndTurnToScreenSpace) {
    // A taller secondary monitor to the left, placed above the primary's top edge.
    std::vector<X11Monitor> monitors{monitor("DP-2", Rect(0, 0, 1280, 1024)), monitor("DP-1", Rect(1280, 200, 1920, 1080), true)};
    auto screens = makeScreens(monitors, {}, std::nullopt, 3200, 1280);
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0].localizedName, "DP-1");
    // The flip is y = primary height - (top + height), here 1080 - (200 + 1080) = -200. It uses
    // the primary's height, not the root's 1280.
    EXPECT_EQ(screens[0].frame, Rect(1280, -200, 1920, 1080));
    EXPECT_EQ(screens[1].frame, Rect(0, 1080 - 1024, 1280, 1024));
    EXPECT_EQ(screens[0].displayNumber, monitorDisplayNumber("DP-1"));
    EXPECT_EQ(screens[0].visibleFrame, screens[0].frame);
}

TEST(X11Monitors, TheWorkAreaCountsOnlyWhereNoPanelDeclaresStruts) {
    std::vector<X11Monitor> monitors{monitor("A", Rect(0, 0, 1920, 1080), true)};
    auto withWorkArea = makeScreens(monitors, {}, Rect(0, 30, 1920, 1050), 1920, 1080);
    // The work area ends at 30 + 1050 = 1080, so its flipped y is 0 and the 30 rows are lost at
    // the top.
    EXPECT_EQ(withWorkArea[0].visibleFrame, Rect(0, 0, 1920, 1050));
    std::array<X11Strut, 1> s{strut({0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 1919})};
    auto withStruts = makeScreens(monitors, s, Rect(0, 30, 1920, 1050), 1920, 1080);
    // Only the strut counts: 1080 - 40 = 1040 rows, starting 40 above the bottom. Applying the
    // work area too would leave 1010.
    EXPECT_EQ(withStruts[0].visibleFrame, Rect(0, 40, 1920, 1040));
}

TEST(X11Monitors, DisplayNumbersAreStableNonZeroHashesOfTheName) {
    EXPECT_EQ(monitorDisplayNumber(""), 2166136261u);
    EXPECT_EQ(monitorDisplayNumber("a"), 0xe40c292cu);  // FNV-1a reference value
    EXPECT_NE(monitorDisplayNumber("DP-1"), monitorDisplayNumber("DP-2"));
    EXPECT_NE(monitorDisplayNumber("HDMI-1"), 0u);
}

TEST(X11Monitors, ProductNameComesFromTheEdidDescriptor) {
    std::vector<std::uint8_t> edid(128, 0);
    const std::uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    std::memcpy(edid.data(), header, 8);
    EXPECT_FALSE(edidProductName(edid));  // no name descriptor
    // Descriptor 2 (offset 72): a serial number; descriptor 3 (offset 90): the product name.
    edid[72 + 3] = 0xff;
    // Each descriptor is 18 bytes, with its tag at byte 3 and 13 bytes of text from byte 5. The
    // copy takes exactly 13, so no terminator spills into the next descriptor.
    std::memcpy(&edid[72 + 5], "SERIAL123\n   ", 13);
    edid[90 + 3] = 0xfc;
    std::memcpy(&edid[90 + 5], "DELL U2720Q\n ", 13);
    // The serial number comes first but has another tag, and the name stops at its newline,
    // without the padding.
    EXPECT_EQ(edidProductName(edid), "DELL U2720Q");
    edid[1] = 0;  // not an EDID
    EXPECT_FALSE(edidProductName(edid));
    EXPECT_FALSE(edidProductName(std::span<const std::uint8_t>(edid.data(), 64)));
}

TEST(XProperties, TextFromOtherClientsIsAlwaysValidUtf8) {
    EXPECT_EQ(sanitizeUtf8("plain"), "plain");
    EXPECT_EQ(sanitizeUtf8("日本語"), "日本語");
    // The literal is split because "\xffb" would be read as one hex escape.
    EXPECT_EQ(sanitizeUtf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
    // Each undecodable byte gets its own U+FFFD, so two bytes give two marks and the surrogate
    // below gives three.
    EXPECT_EQ(sanitizeUtf8("\xe6\x97"), "\xef\xbf\xbd\xef\xbf\xbd");          // cut short
    EXPECT_EQ(sanitizeUtf8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");          // overlong '/'
    EXPECT_EQ(sanitizeUtf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
    EXPECT_EQ(latin1ToUtf8("caf\xe9"), "café");
    EXPECT_EQ(stringItemToUtf8("caf\xe9"), "café");       // Latin-1 class names stay Latin-1
    EXPECT_EQ(stringItemToUtf8("端末"), "端末");             // UTF-8 names typed STRING are not mangled
    EXPECT_EQ(stringItemToUtf8("xterm"), "xterm");
}

TEST(ProcessInfo, KnowsOurOwnProcessAndNotAGoneOne) {
    auto exe = processExecutablePath(getpid());
    ASSERT_TRUE(exe);
    // This is the test program's own file name, so renaming the binary means changing it here.
    EXPECT_EQ(executableBaseName(*exe), "tests_x11");
    EXPECT_TRUE(processIsRunning(getpid()));
    // To kill() a pid of 0 means the caller's process group, so a bare probe would succeed.
    EXPECT_FALSE(processIsRunning(0));
    EXPECT_FALSE(processExecutablePath(-1));
    // The number lies above Linux's largest possible pid, so no process can have it.
    EXPECT_FALSE(processStartTime(999999999));
    EXPECT_EQ(executableBaseName("/usr/bin/gedit"), "gedit");
    EXPECT_EQ(executableBaseName("gedit"), "gedit");
}

}  // namespace
}  // namespace panecast
