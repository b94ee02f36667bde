// Each folder of src includes only what its layer may use, so a second desktop backend is a
// folder beside src/x11 that reuses everything else: the logic layers know no toolkit and no
// window system, the views no window system, and a backend neither the views nor the session.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Rule {
    const char* name;
    std::vector<std::string> folders;
    std::regex forbidden;  // matched against the text between the include's quotes or brackets
};

const std::regex kQt(R"(^Q[A-Za-z0-9]*(\.h)?$|^Qt[A-Za-z]*/)");
const std::regex kWindowSystem(R"(^xcb/|^X11/|^wayland-|^xkbcommon/)");

std::vector<Rule> rules() {
    const std::vector<std::string> logic = {"support", "model", "platform", "sources", "capture", "shortcuts", "session"};
    return {
        {"a logic layer includes no Qt", logic, kQt},
        {"a logic layer includes no window system", logic, kWindowSystem},
        {"a logic layer includes no desktop layer", logic, std::regex(R"(^(ui|x11|wayland|app)/)")},
        {"the views include no window system", {"ui"}, kWindowSystem},
        {"the views include no backend", {"ui"}, std::regex(R"(^(x11|wayland|app)/)")},
        {"a backend includes no views, session or application", {"x11", "wayland"},
         std::regex(R"(^(ui|session|app)/)")},
    };
}

struct Include {
    std::string file;  // relative to src
    int line = 0;
    std::string target;
};

std::vector<Include> includesOf(const fs::path& src, const std::string& folder) {
    std::vector<Include> found;
    const fs::path root = src / folder;
    if (!fs::exists(root)) return found;
    static const std::regex directive(R"(^\s*#\s*include\s*[<"]([^>"]+)[>"])");
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
        std::ifstream in(entry.path());
        std::string text;
        for (int n = 1; std::getline(in, text); ++n) {
            std::smatch m;
            if (std::regex_search(text, m, directive))
                found.push_back({fs::relative(entry.path(), src).generic_string(), n, m[1].str()});
        }
    }
    return found;
}

const fs::path kSource = fs::path(PANECAST_SOURCE_DIR) / "src";

// Views that still reach the X11 backend directly, until their native window operations are
// behind an interface of their own. Nothing may be added here.
const std::set<std::string> kViewsStillOnX11 = {
    "ui/FrameView.cpp",
    "ui/OutputWindow.cpp",
    "ui/OverlayWindow.cpp",
    "ui/SettingsView.cpp",
    "ui/SourcePickerWindowController.cpp",
    "ui/SourcePickerWindowController.h",
};

TEST(LayerIncludes, EveryFileIncludesOnlyWhatItsLayerMayUse) {
    ASSERT_TRUE(fs::exists(kSource / "support")) << kSource;
    for (const auto& rule : rules()) {
        for (const auto& folder : rule.folders) {
            for (const auto& inc : includesOf(kSource, folder)) {
                if (folder == "ui" && kViewsStillOnX11.count(inc.file)) continue;
                EXPECT_FALSE(std::regex_search(inc.target, rule.forbidden))
                    << rule.name << ": " << inc.file << ":" << inc.line << " includes " << inc.target;
            }
        }
    }
}

TEST(LayerIncludes, TheCheckSeesTheIncludesItMustRefuse) {
    // Guards the check itself: the rules match the forms the tree uses.
    const auto all = rules();
    auto refused = [&](const std::string& folder, const std::string& target) {
        for (const auto& rule : all)
            for (const auto& f : rule.folders)
                if (f == folder && std::regex_search(target, rule.forbidden)) return true;
        return false;
    };
    EXPECT_TRUE(refused("session", "QObject"));
    EXPECT_TRUE(refused("capture", "QtCore/QString"));
    EXPECT_TRUE(refused("sources", "xcb/xcb.h"));
    EXPECT_TRUE(refused("support", "x11/XConnection.h"));
    EXPECT_TRUE(refused("ui", "xcb/shape.h"));
    EXPECT_TRUE(refused("x11", "ui/OutputWindow.h"));
    EXPECT_TRUE(refused("x11", "session/AppController.h"));
    EXPECT_TRUE(refused("wayland", "session/AppController.h"));
    EXPECT_FALSE(refused("ui", "session/AppController.h"));
    EXPECT_FALSE(refused("x11", "platform/WindowServer.h"));
    EXPECT_FALSE(refused("session", "queue"));
    EXPECT_FALSE(refused("support", "sys/eventfd.h"));
    EXPECT_FALSE(refused("ui", "QWidget"));
}

}  // namespace
