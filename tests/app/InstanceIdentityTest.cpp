/*
 * Checks how a display string becomes the identity and bus name of its X server, and how a private
 * directory is chosen. Spellings of one server must lead to one service name, while different
 * servers must stay apart. The directory tests work under a temporary root that stands in for the
 * shared one: a private runtime directory wins, otherwise one named after the user is made there,
 * and anything suspicious already in its place is refused.
 */
#include "app/InstanceIdentity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace panecast {
namespace {

TEST(InstanceIdentity, ADisplayIsItsServerWhateverTheScreenOrSpelling) {
    struct Case {
        const char* display;
        const char* text;  // "" when it names no server
    };
    const Case cases[] = {
        {":5", ":5"},           {":5.0", ":5"},         {":5.1", ":5"},   {"unix:5", ":5"},
        {"unix:5.0", ":5"},     {":12", ":12"},         {"box:5", "box:5"}, {"box:5.0", "box:5"},
        {"10.0.0.2:3", "10.0.0.2:3"}, {"", ""},          {"nonsense", ""},  {":x", ""},
    };
    // The screen number and the "unix" prefix fall away while a host stays: "unix:5.0" gives ":5"
    // and "box:5.0" gives "box:5".
    for (const Case& c : cases) {
        auto id = xServerIdentity(c.display);
        if (!*c.text) {
            EXPECT_FALSE(id) << c.display;
            continue;
        }
        ASSERT_TRUE(id) << c.display;
        EXPECT_EQ(id->text(), c.text) << c.display;
    }
    EXPECT_EQ(xServerIdentity(":5")->serviceName(), xServerIdentity("unix:5.0")->serviceName());
    EXPECT_NE(xServerIdentity(":5")->serviceName(), xServerIdentity(":6")->serviceName());
    EXPECT_NE(xServerIdentity(":5")->serviceName(), xServerIdentity("box:5")->serviceName());
    // Hosts that differ only where a plain escape would fold them together stay apart.
    EXPECT_NE(xServerIdentity("a-b:5")->key(), xServerIdentity("a.b:5")->key());
}

TEST(InstanceIdentity, ServiceNamesAreValidBusNames) {
    // Elements of letters, digits, '_' and '-', none starting with a digit.
    const std::regex busName(R"([A-Za-z_-][A-Za-z0-9_-]*(\.[A-Za-z_-][A-Za-z0-9_-]*)+)");
    for (const char* display : {":0", ":5.0", "box:5", "10.0.0.2:3", "my-host.example.org:10"}) {
        auto id = xServerIdentity(display);
        ASSERT_TRUE(id) << display;
        const std::string name = id->serviceName();
        EXPECT_TRUE(std::regex_match(name, busName)) << display << " -> " << name;
        // D-Bus limits a bus name to 255 characters.
        EXPECT_LE(name.size(), 255u);
        EXPECT_EQ(name.rfind("com.fernquay.panecast.", 0), 0u);
    }
}

class PrivateDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char dirTemplate[] = "/tmp/panecast-identity.XXXXXX";
        ASSERT_TRUE(mkdtemp(dirTemplate));
        root_ = dirTemplate;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    std::string makeDir(const std::string& name, mode_t mode) {
        const std::string path = root_ + "/" + name;
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
        // mkdir's mode is reduced by the umask: 0777 would become 0755 under umask 022. chmod sets
        // exactly the mode asked for.
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    // The fallback directory expected from privateDirectory: "panecast-" and the user id, under
    // the given root.
    std::string ours() const { return root_ + "/panecast-" + std::to_string(::getuid()); }
    std::string root_;
};

TEST_F(PrivateDirectory, TheRuntimeDirectoryWhenItIsPrivate) {
    const std::string runtime = makeDir("runtime", 0700);
    std::string error;
    EXPECT_EQ(privateDirectory(runtime, root_, &error), runtime) << error;
    EXPECT_FALSE(std::filesystem::exists(ours()));
}

TEST_F(PrivateDirectory, ElseADirectoryOfOurOwnMadePrivate) {
    const std::string open = makeDir("open-runtime", 0755);
    // Unset, empty, readable by others, relative and nonexistent all lead to the fallback. The
    // first round creates it; the later ones must accept the directory that is already there.
    for (const std::optional<std::string>& runtime :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(open),
          std::optional<std::string>("relative/dir"), std::optional<std::string>(root_ + "/missing")}) {
        std::string error;
        EXPECT_EQ(privateDirectory(runtime, root_, &error), ours()) << runtime.value_or("(unset)") << ": " << error;
        struct stat st {};
        // lstat does not follow links, so the checks below apply to the entry itself.
        ASSERT_EQ(::lstat(ours().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, ::getuid());
    }
}

TEST_F(PrivateDirectory, NeverOneSomeoneElseMadeOrCanEnter) {
    // What another local user could have put in a shared directory before us.
    std::string error;
    // A directory with too wide a mode is refused, even though it belongs to this user.
    makeDir("panecast-" + std::to_string(::getuid()), 0777);
    EXPECT_FALSE(privateDirectory(std::nullopt, root_, &error));
    EXPECT_NE(error.find("open to other users"), std::string::npos) << error;
    std::filesystem::remove(ours());

    const std::string elsewhere = makeDir("elsewhere", 0700);
    // The link's target is private and our own, so only the link itself can be the reason for the
    // refusal.
    std::filesystem::create_directory_symlink(elsewhere, ours());
    error.clear();
    EXPECT_FALSE(privateDirectory(std::nullopt, root_, &error));
    EXPECT_NE(error.find("not a directory"), std::string::npos) << error;
    std::filesystem::remove(ours());

    std::ofstream(ours()) << "a plain file";
    ASSERT_TRUE(std::filesystem::is_regular_file(ours()));
    EXPECT_FALSE(privateDirectory(std::nullopt, root_, &error));
    std::filesystem::remove(ours());

    // Giving a directory to another user takes root, so this part runs only then.
    if (::getuid() == 0) {
        makeDir("panecast-0", 0700);
        ASSERT_EQ(::chown(ours().c_str(), 65534, 65534), 0);
        error.clear();
        EXPECT_FALSE(privateDirectory(std::nullopt, root_, &error));
        EXPECT_NE(error.find("another user"), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace panecast
