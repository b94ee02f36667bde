/*
 * Drives XConnection against a live X server, checking atom lookup, event and error delivery,
 * cancellation of handlers and the outcome of failing calls. The tests that talk to a server first
 * require a display, then open their own connection, so no state passes between them. Most events
 * are provoked by changing a property on a private window. A handler counts them, and the count is
 * compared after either pumping the event loop up to a time limit or calling sync().
 */
#include "x11/XConnection.h"

#include <gtest/gtest.h>

#include <xcb/xfixes.h>

#include <cstring>

#include "X11TestSupport.h"

namespace panecast {
namespace {

using testing::pumpUntil;

// Returns null after recording a failure, since EXPECT_TRUE does not stop the test. Callers must
// therefore assert the pointer before using it.
std::shared_ptr<XConnection> connect() {
    auto c = XConnection::open();
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
    return c.ok() ? c.value() : nullptr;
}

// An unmapped window of our own that reports its property changes.
xcb_window_t propertyWindow(XConnection& x) {
    // The id is chosen on the client side, so later requests can name the window without waiting
    // for a reply. The server frees the window when the connection closes.
    xcb_window_t w = xcb_generate_id(x.raw());
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(x.raw(), XCB_COPY_FROM_PARENT, w, x.root(), 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    return w;
}

void setString(XConnection& x, xcb_window_t w, xcb_atom_t property, const char* text) {
    // Format 8 makes the length a byte count: "one" sends 3 bytes, without the terminating zero.
    // The request is only queued here, so the caller needs a flush or a round trip before the
    // server acts on it.
    xcb_change_property(x.raw(), XCB_PROP_MODE_REPLACE, w, property, XCB_ATOM_STRING, 8,
                        std::uint32_t(std::strlen(text)), text);
}

TEST(XConnection, CachesAtomsAndInternsManyAtOnce) {
    PANECAST_REQUIRE_DISPLAY();
    auto x = connect();
    ASSERT_TRUE(x);
    x->internAtoms({"_NET_ACTIVE_WINDOW", "_NET_WM_NAME", "PANECAST_TEST_ATOM"});
    xcb_atom_t a = x->atom("_NET_ACTIVE_WINDOW");
    EXPECT_NE(a, xcb_atom_t(XCB_ATOM_NONE));
    EXPECT_EQ(x->atom("_NET_ACTIVE_WINDOW"), a);
    EXPECT_NE(x->atom("PANECAST_TEST_ATOM"), x->atom("_NET_WM_NAME"));
}

TEST(XConnection, DeliversEventsFromTheQtEventLoopEvenWhenAReplyPulledThemIn) {
    PANECAST_REQUIRE_DISPLAY();
    auto x = connect();
    ASSERT_TRUE(x);
    xcb_window_t w = propertyWindow(*x);
    xcb_atom_t prop = x->atom("PANECAST_TEST_PROPERTY");
    int seen = 0;
    auto token = x->addEventHandler(XCB_PROPERTY_NOTIFY, [&](const xcb_generic_event_t& e) {
        const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
        // Filtering by window and atom keeps unrelated property changes out of the count.
        if (p.window == w && p.atom == prop) ++seen;
    });
    setString(*x, w, prop, "one");
    // Reading this reply reads the PropertyNotify into xcb's queue: the socket stays quiet.
    auto r = x->reply(xcb_get_input_focus_reply, xcb_get_input_focus(x->raw()));
    ASSERT_TRUE(r);
    // The server handles requests in order, so the notify came in ahead of the reply. A loop that
    // waited only for the socket to become readable would time out here.
    EXPECT_TRUE(pumpUntil([&] { return seen == 1; }, 2.0));

    setString(*x, w, prop, "two");  // flushed by the loop before it sleeps
    EXPECT_TRUE(pumpUntil([&] { return seen == 2; }, 2.0));

    token.cancel();
    setString(*x, w, prop, "three");
    // A round trip brings in any notify for "three", so an unchanged count shows that the
    // cancelled handler was skipped rather than that the event was late.
    x->sync();
    EXPECT_EQ(seen, 2);
}

TEST(XConnection, HandlersMayCancelThemselvesAndOthersWhileRunning) {
    PANECAST_REQUIRE_DISPLAY();
    auto x = connect();
    ASSERT_TRUE(x);
    xcb_window_t w = propertyWindow(*x);
    xcb_atom_t prop = x->atom("PANECAST_TEST_PROPERTY");
    int first = 0, second = 0;
    // Both tokens are declared before the handlers because the first lambda captures them by
    // reference, including b, which is assigned later.
    Subscription a, b;
    a = x->addEventHandler(XCB_PROPERTY_NOTIFY, [&](const xcb_generic_event_t&) {
        ++first;
        a.cancel();
        b.cancel();
    });
    b = x->addEventHandler(XCB_PROPERTY_NOTIFY, [&](const xcb_generic_event_t&) { ++second; });
    setString(*x, w, prop, "x");
    // Two changes give two events: the first tests cancelling in the middle of a dispatch, the
    // second that both handlers stay gone. Expecting second to be 0 relies on handlers running in
    // the order they were added.
    setString(*x, w, prop, "y");
    x->sync();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
}

TEST(XConnection, TokensMayOutliveTheConnection) {
    PANECAST_REQUIRE_DISPLAY();
    Subscription token;
    {
        auto x = connect();
        ASSERT_TRUE(x);
        token = x->addEventHandler(XCB_PROPERTY_NOTIFY, [](const xcb_generic_event_t&) {});
        EXPECT_TRUE(token.isActive());
    }
    // The block has released the test's only handle on the connection, so this cancel must cope
    // with a connection that is gone.
    token.cancel();
}

TEST(XConnection, ReportsTheXErrorOfACheckedRequest) {
    PANECAST_REQUIRE_DISPLAY();
    auto x = connect();
    ASSERT_TRUE(x);
    xcb_atom_t prop = x->atom("PANECAST_TEST_PROPERTY");
    // The id 0x7ffffff0 names no existing window, so the server rejects the request.
    auto bad = xcb_change_property_checked(x->raw(), XCB_PROP_MODE_REPLACE, 0x7ffffff0, prop, XCB_ATOM_STRING, 8, 1,
                                           "x");
    Status s = x->check(bad, "set a property");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().domain, kX11ErrorDomain);
    // XCB_WINDOW is the core protocol's BadWindow error code, 3, not a window id.
    EXPECT_EQ(s.error().code, XCB_WINDOW);
    EXPECT_NE(s.error().message.find("set a property: BadWindow"), std::string::npos) << s.error().message;

    // The same failure unchecked arrives as an error event.
    int errors = 0;
    auto token = x->addErrorHandler([&](const xcb_generic_error_t& e) { errors += e.error_code == XCB_WINDOW; });
    xcb_change_property(x->raw(), XCB_PROP_MODE_REPLACE, 0x7ffffff0, prop, XCB_ATOM_STRING, 8, 1, "x");
    x->sync();
    EXPECT_EQ(errors, 1);
}

TEST(XConnection, RoutesExtensionEventsByTheirFirstEvent) {
    PANECAST_REQUIRE_DISPLAY();
    auto x = connect();
    ASSERT_TRUE(x);
    ASSERT_TRUE(x->extension(&xcb_xfixes_id));
    // XFixes expects the client to announce its version before it makes other requests of the
    // extension.
    auto version = x->reply(xcb_xfixes_query_version_reply, xcb_xfixes_query_version(x->raw(), 5, 0));
    ASSERT_TRUE(version);
    xcb_atom_t selection = x->atom("PANECAST_TEST_SELECTION");
    xcb_window_t w = propertyWindow(*x);
    int notified = 0;
    // The event number is relative to the extension, whose base the server assigns at run time.
    auto token = x->addExtensionEventHandler(&xcb_xfixes_id, XCB_XFIXES_SELECTION_NOTIFY,
                                             [&](const xcb_generic_event_t& e) {
                                                 const auto& n = reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(e);
                                                 notified += n.selection == selection && n.owner == w;
                                             });
    ASSERT_TRUE(token.isActive());
    // Must precede the ownership change, because the server reports only changes made after the
    // selection.
    xcb_xfixes_select_selection_input(x->raw(), x->root(), selection,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    xcb_set_selection_owner(x->raw(), w, selection, XCB_CURRENT_TIME);
    EXPECT_TRUE(pumpUntil([&] { return notified == 1; }, 2.0));
}

// Needs no display, since the open is meant to fail.
TEST(XConnection, FailsClearlyWithoutAServer) {
    auto c = XConnection::open(":987654");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().domain, kX11ErrorDomain);
    EXPECT_NE(c.error().message.find(":987654"), std::string::npos);
}

}  // namespace
}  // namespace panecast
