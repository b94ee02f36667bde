// Each folder of src includes and links only what its layer may use, so a second desktop backend
// is a folder beside src/x11 that reuses everything else: the logic layers know no toolkit and no
// window system, the views no window system and no backend, a backend neither the views, the
// session nor the other backend, and the pieces every Linux desktop shares (src/desktop) no
// window system at all.
// And each layer keeps the texts it shows the user in one table, where they are read together.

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
        {"a logic layer includes no desktop layer", logic, std::regex(R"(^(ui|x11|wayland|desktop|app)/)")},
        {"the views include no window system", {"ui"}, kWindowSystem},
        {"the views include no backend", {"ui"}, std::regex(R"(^(x11|wayland|desktop|app)/)")},
        {"a backend includes no views, session or application", {"x11", "wayland", "desktop"},
         std::regex(R"(^(ui|session|app)/)")},
        {"the X11 backend includes no Wayland", {"x11"}, std::regex(R"(^wayland/)")},
        {"the Wayland backend includes no X11", {"wayland"}, std::regex(R"(^x11/|^xcb/|^X11/)")},
        {"the shared desktop pieces include no window system", {"desktop"}, kWindowSystem},
        {"the shared desktop pieces include no backend", {"desktop"}, std::regex(R"(^(x11|wayland)/)")},
    };
}

// The libraries of src each folder's CMakeLists.txt may not link, matching the include rules.
struct LinkRule {
    std::string folder;
    std::regex forbidden;
};

std::vector<LinkRule> linkRules() {
    const std::regex desktopLayers(R"(\bpanecast_(ui|x11|wayland|desktop|app)\b)");
    std::vector<LinkRule> found;
    for (const char* logic : {"support", "model", "platform", "sources", "capture", "shortcuts", "session"})
        found.push_back({logic, desktopLayers});
    found.push_back({"ui", std::regex(R"(\bpanecast_(x11|wayland|desktop|app)\b)")});
    found.push_back({"x11", std::regex(R"(\bpanecast_(ui|session|wayland|wayland_core|app)\b)")});
    found.push_back({"wayland", std::regex(R"(\bpanecast_(ui|session|x11|app)\b)")});
    found.push_back({"desktop", std::regex(R"(\bpanecast_(ui|session|x11|wayland|app)\b)")});
    return found;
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

TEST(LayerIncludes, EveryFileIncludesOnlyWhatItsLayerMayUse) {
    ASSERT_TRUE(fs::exists(kSource / "support")) << kSource;
    for (const auto& rule : rules()) {
        for (const auto& folder : rule.folders) {
            for (const auto& inc : includesOf(kSource, folder)) {
                EXPECT_FALSE(std::regex_search(inc.target, rule.forbidden))
                    << rule.name << ": " << inc.file << ":" << inc.line << " includes " << inc.target;
            }
        }
    }
}

// Whether a line of C++ has a Japanese text in a string literal (not in a comment); `inComment`
// carries a block comment over to the next line.
bool hasJapaneseLiteral(const std::string& line, bool& inComment) {
    bool inString = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        const char next = i + 1 < line.size() ? line[i + 1] : '\0';
        if (inComment) {
            if (c == '*' && next == '/') inComment = false, ++i;
        } else if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            // UTF-8 lead bytes of kana and CJK ideographs (U+3000-U+9FFF) and of full-width forms.
            else if ((c >= 0xE3 && c <= 0xE9) || (c == 0xEF && (next == '\xBC' || next == '\xBD'))) return true;
        } else if (c == '/' && next == '/') {
            return false;
        } else if (c == '/' && next == '*') {
            inComment = true, ++i;
        } else if (c == '\'') {
            for (++i; i < line.size() && line[i] != '\''; ++i)
                if (line[i] == '\\') ++i;
        } else if (c == '"') {
            inString = true;
        }
    }
    return false;
}

// The one file of each layer that holds the texts it shows the user (Japanese, so they are found).
const std::set<std::string> kTextTables = {
    "ui/UiTexts.h",
    "session/SessionTexts.h",
    "wayland/WaylandTexts.h",
    "shortcuts/ShortcutStatus.h",  // with its .cpp: the statuses and their texts are one table
    "shortcuts/ShortcutStatus.cpp",
    "model/FollowMode.cpp",       // the follow modes' titles
    "sources/SourceLister.cpp",   // the name of a display that has none
    "ui/Theme.cpp",               // not a text for the user: the sample that measures a font's lines
};

TEST(LayerTexts, EveryTextForTheUserIsInItsLayersTable) {
    ASSERT_TRUE(fs::exists(kSource / "ui")) << kSource;
    for (const auto& entry : fs::recursive_directory_iterator(kSource)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
        const std::string file = fs::relative(entry.path(), kSource).generic_string();
        if (kTextTables.count(file)) continue;
        std::ifstream in(entry.path());
        std::string text;
        bool inComment = false;
        for (int n = 1; std::getline(in, text); ++n)
            EXPECT_FALSE(hasJapaneseLiteral(text, inComment)) << file << ":" << n << " has a text outside its table";
    }
}

TEST(LayerTexts, TheCheckSeesTextsInLiteralsOnly) {
    auto has = [](const std::string& line) {
        bool inComment = false;
        return hasJapaneseLiteral(line, inComment);
    };
    EXPECT_TRUE(has(R"(    return QStringLiteral("停止");)"));
    EXPECT_TRUE(has(R"(    f('"', "a \" b", "（）");)"));
    EXPECT_FALSE(has(R"(    // The label: "停止  ⌃⌘S".)"));
    EXPECT_FALSE(has(R"(    call("ok"); // "停止")"));
    EXPECT_FALSE(has(R"(    /* "停止" */ call("ok");)"));
    EXPECT_FALSE(has(R"(    const char* s = "⌃⌘S";)"));
}

TEST(LayerLinks, EveryFolderLinksOnlyTheLayersItMayUse) {
    for (const auto& rule : linkRules()) {
        const fs::path cmake = kSource / rule.folder / "CMakeLists.txt";
        ASSERT_TRUE(fs::exists(cmake)) << cmake;
        std::ifstream in(cmake);
        std::string text;
        for (int n = 1; std::getline(in, text); ++n) {
            const std::string code = text.substr(0, text.find('#'));
            std::smatch m;
            EXPECT_FALSE(std::regex_search(code, m, rule.forbidden))
                << "src/" << rule.folder << "/CMakeLists.txt:" << n << " links " << m.str();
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
    EXPECT_TRUE(refused("wayland", "x11/XConnection.h"));
    EXPECT_TRUE(refused("x11", "wayland/ScreenCastSession.h"));
    EXPECT_TRUE(refused("ui", "x11/X11WindowTools.h"));
    EXPECT_TRUE(refused("ui", "desktop/ProcessInfo.h"));
    EXPECT_TRUE(refused("desktop", "xcb/xcb.h"));
    EXPECT_TRUE(refused("desktop", "x11/XConnection.h"));
    EXPECT_FALSE(refused("ui", "session/AppController.h"));
    EXPECT_FALSE(refused("x11", "platform/WindowServer.h"));
    EXPECT_FALSE(refused("session", "queue"));
    EXPECT_FALSE(refused("support", "sys/eventfd.h"));
    EXPECT_FALSE(refused("ui", "QWidget"));
    EXPECT_FALSE(refused("wayland", "desktop/DBusSessionWatcher.h"));
    EXPECT_FALSE(refused("x11", "desktop/ProcessInfo.h"));
    EXPECT_FALSE(refused("ui", "platform/NativeWindowOperations.h"));
}

TEST(LayerLinks, TheCheckSeesTheLinksItMustRefuse) {
    const auto all = linkRules();
    auto refused = [&](const std::string& folder, const std::string& line) {
        for (const auto& rule : all)
            if (rule.folder == folder && std::regex_search(line, rule.forbidden)) return true;
        return false;
    };
    EXPECT_TRUE(refused("ui", "panecast_layer(ui DEPS panecast_session panecast_x11 Qt6::Widgets)"));
    EXPECT_TRUE(refused("wayland", "target_link_libraries(panecast_wayland PUBLIC panecast_x11)"));
    EXPECT_TRUE(refused("session", "panecast_layer(session DEPS panecast_ui)"));
    EXPECT_FALSE(refused("ui", "panecast_layer(ui DEPS panecast_session Qt6::Widgets)"));
    EXPECT_FALSE(refused("x11", "panecast_layer(x11 DEPS panecast_capture panecast_desktop)"));
    EXPECT_FALSE(refused("wayland", "target_link_libraries(panecast_wayland PUBLIC panecast_wayland_core)"));
}

}  // namespace
