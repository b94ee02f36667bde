/*
 * Checks the rules around the desktop portal on plain values, with no bus, portal or session
 * needed. The request tests follow one exchange: paths and tokens are built, a response is matched
 * to its request, and its code is read. The token tests cover which restore token may be sent and
 * which is kept after a start. The last test feeds sets of session facts to the backend choice and
 * also checks the line shown when no backend fits.
 */
#include <gtest/gtest.h>

#include "wayland/DesktopBackendChoice.h"
#include "wayland/PortalRequest.h"
#include "wayland/ScreenCastRestoreToken.h"

namespace panecast::wayland {
namespace {

TEST(PortalRequestTest, PathsAreBuiltFromTheSenderAndTheToken) {
    // The sender loses its colon and its dots become underscores, since an object path element
    // allows only letters, digits and underscores: ":1.42" becomes "1_42".
    EXPECT_EQ(requestPath(":1.42", "panecast_1_00ab"), "/org/freedesktop/portal/desktop/request/1_42/panecast_1_00ab");
    EXPECT_EQ(sessionPath(":1.7", "s"), "/org/freedesktop/portal/desktop/session/1_7/s");
}

TEST(PortalRequestTest, TokensAreFreshAndValidPathElements) {
    // The second argument is the same in both calls, so the first alone has to make the tokens
    // differ.
    const std::string a = makeHandleToken(1, 0xdeadbeef), b = makeHandleToken(2, 0xdeadbeef);
    EXPECT_NE(a, b);
    EXPECT_TRUE(isValidHandleToken(a));
    for (const char* bad : {"", "with-dash", "with.dot", "a/b", "space here"}) EXPECT_FALSE(isValidHandleToken(bad)) << bad;
}

TEST(PortalRequestTest, OnlyThePortalsUniqueNameOnOurPathIsBelieved) {
    const std::string path = requestPath(":1.5", "t");
    struct Case {
        const char* what;
        std::string sender, path, portal;
        bool believed;
    };
    // Each row after the first spoils one condition and keeps the others, so dropping a single
    // check from the rule fails a row of its own.
    const Case cases[] = {
        {"the portal on our path", ":1.9", path, ":1.9", true},
        {"another client on our path", ":1.66", path, ":1.9", false},
        {"the well-known name, which anyone may claim to be", kPortalService, path, ":1.9", false},
        {"the portal on another request's path", ":1.9", requestPath(":1.5", "u"), ":1.9", false},
        {"no portal owner known yet", ":1.9", path, "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isResponseForRequest(c.sender, c.path, c.portal, path), c.believed) << c.what;
}

TEST(PortalRequestTest, ResponseCodes) {
    EXPECT_EQ(portalResponse(0), PortalResponse::success);
    EXPECT_EQ(portalResponse(1), PortalResponse::cancelled);
    EXPECT_EQ(portalResponse(2), PortalResponse::failed);
    // A code outside the known ones must count as a failure, never as success.
    EXPECT_EQ(portalResponse(77), PortalResponse::failed);
}

TEST(RestoreTokenTest, OnlyATokenThePortalCouldHaveGivenIsPassedOn) {
    EXPECT_EQ(usableRestoreToken(std::string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")),
              std::optional<std::string>("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
    for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>("two words"),
                                           std::optional<std::string>("line\nbreak"),
                                           std::optional<std::string>(std::string(2000, 'a'))})
        EXPECT_FALSE(usableRestoreToken(bad));
}

TEST(RestoreTokenTest, EveryStartReplacesTheSpentToken) {
    EXPECT_EQ(tokenToStoreAfterStart(std::string("new")), std::optional<std::string>("new"));
    // When a start brings no new token nothing is stored, as the old one is spent and would not
    // work again.
    EXPECT_EQ(tokenToStoreAfterStart(std::nullopt), std::nullopt);
    EXPECT_TRUE(retryWithoutToken(true, false));
    EXPECT_FALSE(retryWithoutToken(true, true)) << "the user said no; asking again at once would nag";
    EXPECT_FALSE(retryWithoutToken(false, false));
}

TEST(DesktopBackendChoiceTest, TheSessionAndThePortalDecide) {
    struct Case {
        const char* what;
        SessionFacts facts;
        DesktopBackend expected;
    };
    // The facts are the X display, the Wayland socket, the session type, whether the portal is
    // there and whether the backend was built in. A Wayland session must not fall back to X11 just
    // because Xwayland sets a display.
    const Case cases[] = {
        {"an X11 session", {":0", std::nullopt, "x11", false, true}, DesktopBackend::x11},
        {"X11 without a session type", {":0", std::nullopt, std::nullopt, false, true}, DesktopBackend::x11},
        {"Wayland with the portal", {":0", "wayland-0", "wayland", true, true}, DesktopBackend::wayland},
        {"Wayland by its socket alone", {std::nullopt, "wayland-0", std::nullopt, true, true}, DesktopBackend::wayland},
        {"Wayland without the portal, Xwayland present", {":0", "wayland-0", "wayland", false, true},
         DesktopBackend::none},
        {"Wayland in a build without the backend", {":0", "wayland-0", "wayland", true, false}, DesktopBackend::none},
        {"Wayland said, but no socket", {std::nullopt, std::nullopt, "wayland", true, true}, DesktopBackend::none},
        {"nothing at all", {std::nullopt, std::nullopt, std::nullopt, false, true}, DesktopBackend::none},
        {"an empty DISPLAY", {"", std::nullopt, "x11", false, true}, DesktopBackend::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseDesktopBackend(c.facts), c.expected) << c.what;
        // A refusal must also explain itself, in one line that names the session it needs.
        if (c.expected == DesktopBackend::none) {
            const std::string line = refusalLine(c.facts);
            EXPECT_NE(line.find("needs an X11 session"), std::string::npos) << c.what;
            EXPECT_EQ(line.find('\n'), std::string::npos) << c.what;
        }
    }
}

}  // namespace
}  // namespace panecast::wayland
