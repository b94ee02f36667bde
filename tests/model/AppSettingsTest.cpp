/*
 * Checks AppSettings against an in-memory key-value store: what it loads, what it tells
 * subscribers and what it writes back. A test puts raw values into the store, builds an
 * AppSettings over it, then compares the values in memory with the stored text, the write counts
 * and the keys reported as unreadable. Stored values are read during construction, so seeding has
 * to come before load(). The store is shared with the settings object, and building a second
 * object over it stands for a restart of the program.
 */
#include "model/AppSettings.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

namespace panecast {
namespace {

using Sources = std::vector<CaptureSource>;

// The iterator pair copies the bytes unchanged, with no check of the encoding, so a case can store
// text that is not valid UTF-8, such as one starting with 0xff.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The default owner is the same for every window, so tests that must tell two selections apart by
// owner pass their own pid or bundle.
ManualWindowSelection selection(std::uint32_t windowID, std::int32_t pid = 100,
                                std::string bundle = "/usr/bin/gedit") {
    return ManualWindowSelection{windowID, WindowOwnerIdentity{pid, std::move(bundle)}};
}

class AppSettingsTest : public testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so no stored value leaks from one test to the
    // next. Table tests that need a missing key also replace this pointer for each case.
    std::shared_ptr<InMemoryDefaultsStore> store = std::make_shared<InMemoryDefaultsStore>();

    // Stores a byte vector, not a string value. The difference matters: the settings kept as JSON
    // are read from data, and the same JSON stored as a string counts as unreadable.
    void storeText(const char* key, std::string_view text) { store->setRaw(key, bytes(text)); }
    // Reads whatever `store` points to at the time of the call. An object loaded earlier keeps its
    // own in-memory values, so comparing the two shows what really reached the store.
    std::unique_ptr<AppSettings> load() { return std::make_unique<AppSettings>(store); }
    std::string text(const char* key) { return store->dataText(key).value_or("<none>"); }
};

// --- Loading -----------------------------------------------------------------------------------

TEST_F(AppSettingsTest, anEmptyStoreGivesEveryDefaultAndLoadingWritesNothing) {
    auto s = load();
    EXPECT_EQ(s->followMode().value(), FollowMode::mouse);
    EXPECT_EQ(s->targetFPS().value(), 30);
    EXPECT_FALSE(s->alwaysOnTop().value());
    EXPECT_FALSE(s->autoStart().value());
    EXPECT_FALSE(s->hideOutputWindow().value());
    EXPECT_TRUE(s->manualSources().value().empty());
    EXPECT_TRUE(s->manualWindowSelections().empty());
    EXPECT_EQ(s->shortcutBindings().value(), defaultShortcutBindings());
    // Defaults live in memory only. If loading wrote them, a default could no longer be told from
    // a value that had been set on purpose.
    for (const char* key : {SettingsKey::followMode, SettingsKey::targetFPS, SettingsKey::alwaysOnTop,
                            SettingsKey::autoStart, SettingsKey::hideOutputWindow, SettingsKey::manualSources,
                            SettingsKey::manualWindowSelections, SettingsKey::shortcutBindings})
        EXPECT_EQ(store->writeCount(key), 0) << key;
}

// The match is case-sensitive, so "Manual" falls back to mouse. The integer 2 is not taken as a
// position either, although manual is at index 2 of allFollowModes.
TEST_F(AppSettingsTest, storedFollowModeMustMatchAStoredNameExactly) {
    struct Case {
        std::optional<InMemoryDefaultsStore::Value> stored;
        FollowMode expected;
    };
    const Case cases[] = {
        {std::string("Manual"), FollowMode::mouse},       {std::string(""), FollowMode::mouse},
        {std::string("focusedApp"), FollowMode::focusedApp}, {std::string("manual"), FollowMode::manual},
        {std::int64_t{2}, FollowMode::mouse},             {std::nullopt, FollowMode::mouse},
    };
    for (const auto& c : cases) {
        // A new store for each case makes the std::nullopt row a truly missing key; otherwise it
        // would read the value left by the row before it.
        store = std::make_shared<InMemoryDefaultsStore>();
        if (c.stored) store->setRaw(SettingsKey::followMode, *c.stored);
        // The temporary AppSettings lives until the end of the full expression, so the value read
        // through it can still be compared here.
        EXPECT_EQ(load()->followMode().value(), c.expected);
    }
}

// Zero and a missing value both give 30, and so does a value of the wrong type such as the text
// "60". Other integers pass through even when they make no sense as a rate: -5 stays -5. Only the
// size is limited, as 1 << 40 is 1099511627776 and does not fit an int.
TEST_F(AppSettingsTest, storedFrameRateIsTakenUncheckedExceptZero) {
    struct Case {
        std::optional<InMemoryDefaultsStore::Value> stored;
        int expected;
    };
    const Case cases[] = {
        {std::int64_t{0}, 30},
        {std::int64_t{120}, 120},
        {std::int64_t{-5}, -5},
        {std::int64_t{1}, 1},
        {std::int64_t{1} << 40, INT_MAX},  // saturates: consumers clamp it to the same rate
        {std::string("60"), 30},
        {std::nullopt, 30},
    };
    for (const auto& c : cases) {
        store = std::make_shared<InMemoryDefaultsStore>();
        if (c.stored) store->setRaw(SettingsKey::targetFPS, *c.stored);
        EXPECT_EQ(load()->targetFPS().value(), c.expected);
    }
}

TEST_F(AppSettingsTest, storedSwitchesLoadAndOtherTypesReadAsFalse) {
    store->setRaw(SettingsKey::alwaysOnTop, true);
    // The text "true" is not converted: a switch has to be stored as a boolean to load as true.
    store->setRaw(SettingsKey::autoStart, std::string("true"));
    store->setRaw(SettingsKey::hideOutputWindow, true);
    auto s = load();
    EXPECT_TRUE(s->alwaysOnTop().value());
    EXPECT_FALSE(s->autoStart().value());
    EXPECT_TRUE(s->hideOutputWindow().value());
}

// Decoding is all or nothing. With display 1 followed by a window numbered -1, the result is an
// empty list, not a list holding just display 1. Unknown keys are no error, though: the second row
// carries "x" and "extra" and still yields its three sources in their stored order.
TEST_F(AppSettingsTest, storedManualSourcesLoadInOrderOrAsEmptyWhenAnyElementIsBad) {
    struct Case {
        const char* text;
        Sources expected;
    };
    const Case cases[] = {
        {R"([{"display":{"_0":1}},{"window":{"_0":4711}}])", {CaptureSource::display(1), CaptureSource::window(4711)}},
        {R"([{"window":{"_0":2}},{"display":{"_0":1,"x":0}},{"extra":1,"display":{"_0":3}}])",
         {CaptureSource::window(2), CaptureSource::display(1), CaptureSource::display(3)}},
        {"[]", {}},
        {R"([{"display":{"_0":1},"window":{"_0":2}}])", {}},
        {R"([{"display":{"_0":1}},{"window":{"_0":-1}}])", {}},
        {R"({"display":{"_0":1}})", {}},
        {R"([{"display":{"_0":1}})", {}},  // truncated
        {"", {}},
        {"\xff\xfe[]", {}},
    };
    // Each pass overwrites the same key, so one store serves the whole table.
    for (const auto& c : cases) {
        storeText(SettingsKey::manualSources, c.text);
        EXPECT_EQ(load()->manualSources().value(), c.expected) << c.text;
    }
    store->setRaw(SettingsKey::manualSources, std::string(R"([{"display":{"_0":1}}])"));  // text, not data
    // As data, this JSON would load as display 1, so the empty list can only come from the type of
    // the stored value.
    EXPECT_TRUE(load()->manualSources().value().empty());
}

// The stored form is a list, but in memory it becomes a map keyed by windowID. Window 7 appears
// first with process 1 and later with process 3, so three elements give two entries and window 7
// keeps process 3.
TEST_F(AppSettingsTest, storedSelectionsAreKeyedByTheirOwnWindowWithLaterDuplicatesWinning) {
    storeText(SettingsKey::manualWindowSelections,
              R"([{"windowID":7,"owner":{"processID":1,"bundleIdentifier":"/a"}},)"
              R"({"windowID":8,"owner":{"processID":2,"bundleIdentifier":"/b"}},)"
              R"({"windowID":7,"owner":{"processID":3,"bundleIdentifier":"/c"}}])");
    auto s = load();
    ASSERT_EQ(s->manualWindowSelections().size(), 2u);
    EXPECT_EQ(s->manualWindowSelections().at(7), selection(7, 3, "/c"));
    EXPECT_EQ(s->manualWindowSelections().at(8), selection(8, 2, "/b"));

    // Loading does not check that a selection belongs to a ticked window.
    EXPECT_TRUE(s->manualSources().value().empty());

    // The second element has no owner, and that drops the valid selection for window 7 too.
    storeText(SettingsKey::manualWindowSelections,
              R"([{"windowID":7,"owner":{"processID":1,"bundleIdentifier":"/a"}},{"windowID":8}])");
    EXPECT_TRUE(load()->manualWindowSelections().empty());
}

// Loading starts from the defaults and replaces the actions found in the store. Here showWindow
// changes to key 122, the other three actions keep their defaults, and the unknown name "zoom"
// adds no entry.
TEST_F(AppSettingsTest, storedBindingsOverrideOnlyTheActionsTheyName) {
    storeText(SettingsKey::shortcutBindings,
              R"({"showWindow":{"keyCode":122,"modifiers":2048,"characters":"F1"},)"
              R"("zoom":{"keyCode":0,"modifiers":0,"characters":"a"}})");
    auto expected = defaultShortcutBindings();
    expected[ShortcutAction::showWindow] = ShortcutBinding{122, 2048, "F1"};
    EXPECT_EQ(load()->shortcutBindings().value(), expected);
}

// A partly valid object is not partly used: in the second row startStop decodes, but the missing
// characters of showPicker send it back to its default as well. The third row shows that an
// unknown action is skipped only when its binding decodes; "zoom":5 fails the whole object.
TEST_F(AppSettingsTest, anyUndecodableStoredBindingLeavesAllDefaults) {
    const char* cases[] = {
        R"({"startStop":{"keyCode":1,"modifiers":4352}})",
        R"({"startStop":{"keyCode":2,"modifiers":4352,"characters":"D"},"showPicker":{"keyCode":1,"modifiers":4352}})",
        R"({"startStop":{"keyCode":2,"modifiers":4352,"characters":"D"},"zoom":5})",
        R"([{"keyCode":1,"modifiers":4352,"characters":"S"}])",
        "not json",
    };
    for (const char* text : cases) {
        storeText(SettingsKey::shortcutBindings, text);
        EXPECT_EQ(load()->shortcutBindings().value(), defaultShortcutBindings()) << text;
    }
}

// Loading falls back in memory and leaves the bad text where it is, so it is not lost until a
// write to the same key replaces it.
TEST_F(AppSettingsTest, badStoredDataStaysUntilThatKeyIsWritten) {
    storeText(SettingsKey::manualSources, "garbage");
    storeText(SettingsKey::shortcutBindings, "{broken");
    auto s = load();
    // Writes its own key only, so it must not touch the two bad ones.
    s->setFollowMode(FollowMode::manual);
    // This setter publishes without writing, which is why "{broken" is still in the store
    // afterwards.
    s->setShortcutBindings({});
    EXPECT_EQ(text(SettingsKey::manualSources), "garbage");
    EXPECT_EQ(text(SettingsKey::shortcutBindings), "{broken");

    // The unreadable list was loaded as empty, so the toggle adds display 1 to nothing and the new
    // text replaces "garbage" completely.
    s->toggleManualSource(CaptureSource::display(1), std::nullopt);
    EXPECT_EQ(text(SettingsKey::manualSources), R"([{"display":{"_0":1}}])");
}

// A missing key is normal and is not reported. Neither is an unknown action whose binding decodes,
// while a value of the wrong type or a single bad element is. This report is what separates a
// fallback caused by bad data from a plain default.
TEST_F(AppSettingsTest, storedValuesThatDoNotDecodeAreReportedToTheStoreAndCleanOnesAreNot) {
    struct Case {
        const char* key;
        std::optional<InMemoryDefaultsStore::Value> stored;
        bool unreadable;
    };
    const Case cases[] = {
        {SettingsKey::manualSources, bytes(R"([{"display":{"_0":1}}])"), false},
        {SettingsKey::manualSources, std::nullopt, false},
        {SettingsKey::manualSources, bytes(R"([{display:{_0:1}}])"), true},  // quotes lost in a hand edit
        {SettingsKey::manualSources, bytes(R"([{"display":{"_0":1},"window":{"_0":2}}])"), true},
        {SettingsKey::manualSources, std::string(R"([{"display":{"_0":1}}])"), true},  // text, not data
        {SettingsKey::manualWindowSelections, bytes("[]"), false},
        {SettingsKey::manualWindowSelections, bytes(R"([{"windowID":8}])"), true},
        {SettingsKey::shortcutBindings, bytes(R"({"zoom":{"keyCode":0,"modifiers":0,"characters":"a"}})"), false},
        {SettingsKey::shortcutBindings, bytes(R"({"startStop":{"keyCode":1,"modifiers":4352}})"), true},
        {SettingsKey::shortcutBindings, bytes("{broken"), true},
    };
    for (const auto& c : cases) {
        store = std::make_shared<InMemoryDefaultsStore>();
        if (c.stored) store->setRaw(c.key, *c.stored);
        // The object is dropped at once; the reports come from construction alone and stay in the
        // store.
        load();
        // Comparing the whole list also proves that the key is reported once and that no other key
        // is reported with it.
        const std::vector<std::string> expected =
            c.unreadable ? std::vector<std::string>{c.key} : std::vector<std::string>{};
        EXPECT_EQ(store->unreadableValues(), expected) << c.key << " " << (c.stored ? "stored" : "missing");
    }
}

// --- Setters -----------------------------------------------------------------------------------

TEST_F(AppSettingsTest, eachSetterWritesItsValueUnderItsKey) {
    auto s = load();
    s->setFollowMode(FollowMode::focusedApp);
    s->setTargetFPS(0);
    s->setAlwaysOnTop(true);
    s->setAutoStart(true);
    s->setHideOutputWindow(true);
    EXPECT_EQ(store->string(SettingsKey::followMode), "focusedApp");
    EXPECT_EQ(store->integer(SettingsKey::targetFPS), 0);
    EXPECT_EQ(s->targetFPS().value(), 0);  // the consumer clamps, not the store
    EXPECT_EQ(store->boolean(SettingsKey::alwaysOnTop), true);
    EXPECT_EQ(store->boolean(SettingsKey::autoStart), true);
    EXPECT_EQ(store->boolean(SettingsKey::hideOutputWindow), true);

    // Turning a switch off stores false as a value of its own; the key is not removed.
    s->setAutoStart(false);
    EXPECT_EQ(store->boolean(SettingsKey::autoStart), false);

    auto reloaded = load();
    EXPECT_EQ(reloaded->followMode().value(), FollowMode::focusedApp);
    // Zero does not survive a reload. The setter kept and stored 0, but loading treats a stored 0
    // as unset and gives 30.
    EXPECT_EQ(reloaded->targetFPS().value(), 30);
    EXPECT_TRUE(reloaded->alwaysOnTop().value());
    EXPECT_FALSE(reloaded->autoStart().value());
    EXPECT_TRUE(reloaded->hideOutputWindow().value());
}

// The order inside a setter is: announce, change the value in memory, write to the store. A
// subscriber must use the value it is handed, because reading the setting again inside the
// callback still gives the old one.
TEST_F(AppSettingsTest, subscribersHearTheNewValueBeforeItIsStoredOrWritten) {
    auto s = load();
    struct Seen {
        FollowMode announced;
        FollowMode stored;
        std::optional<std::string> written;
    };
    std::vector<Seen> seen;
    // dropFirst leaves out the call that would deliver the current value on subscribing, so `seen`
    // holds only the change made below.
    auto sub = s->followMode().subscribe(
        [&](const FollowMode& m) {
            seen.push_back({m, s->followMode().value(), store->string(SettingsKey::followMode)});
        },
        {.removeDuplicates = false, .dropFirst = true});
    s->setFollowMode(FollowMode::manual);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].announced, FollowMode::manual);
    EXPECT_EQ(seen[0].stored, FollowMode::mouse);
    // Nothing was stored under this key before, so an empty optional shows that the write had not
    // happened yet when the callback ran.
    EXPECT_EQ(seen[0].written, std::nullopt);
    EXPECT_EQ(s->followMode().value(), FollowMode::manual);

    std::vector<std::pair<Sources, Sources>> lists;  // announced, stored at that moment
    // The source list follows the same order: the callback is handed the list with display 1 while
    // the setting still returns the empty one.
    auto sub2 = s->manualSources().subscribe(
        [&](const Sources& v) { lists.emplace_back(v, s->manualSources().value()); }, {.dropFirst = true});
    s->toggleManualSource(CaptureSource::display(1), std::nullopt);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].first, Sources{CaptureSource::display(1)});
    EXPECT_TRUE(lists[0].second.empty());
}

// Changing and saving the bindings are two separate steps. The setter updates memory and
// subscribers without writing; persistShortcutBindings writes what it is given without touching
// memory or subscribers. A caller that wants both has to call both.
TEST_F(AppSettingsTest, bindingsSetterPublishesOnlyAndPersistingDoesNotPublish) {
    auto s = load();
    int announcements = 0;
    auto sub = s->shortcutBindings().subscribe([&](const ShortcutBindings&) { ++announcements; }, {.dropFirst = true});

    ShortcutBindings custom = defaultShortcutBindings();
    custom[ShortcutAction::hideToggle] = ShortcutBinding{53, 0, "⎋"};
    s->setShortcutBindings(custom);
    EXPECT_EQ(announcements, 1);
    EXPECT_EQ(s->shortcutBindings().value(), custom);
    EXPECT_EQ(store->writeCount(SettingsKey::shortcutBindings), 0);

    // Differs from `custom` on purpose, so that a persist call which also replaced the value in
    // memory would be noticed.
    ShortcutBindings other{{ShortcutAction::startStop, ShortcutBinding{2, 0x100, "D"}}};
    s->persistShortcutBindings(other);
    EXPECT_EQ(announcements, 1);
    EXPECT_EQ(s->shortcutBindings().value(), custom);
    // The object holds just the action that was passed in, with no defaults filled in. JSON has no
    // hexadecimal numbers, so 0x100 appears as 256, and the keys come out in alphabetical order.
    EXPECT_EQ(text(SettingsKey::shortcutBindings), R"({"startStop":{"characters":"D","keyCode":2,"modifiers":256}})");

    s->persistShortcutBindings(custom);
    EXPECT_EQ(load()->shortcutBindings().value(), custom);
}

// --- Manual sources ----------------------------------------------------------------------------

TEST_F(AppSettingsTest, togglingAWindowRemovesItWithItsSelectionAndTicksItAgainAtTheEnd) {
    auto s = load();
    s->toggleManualSource(CaptureSource::window(10), selection(10, 1));
    s->toggleManualSource(CaptureSource::display(1), std::nullopt);
    s->toggleManualSource(CaptureSource::window(11), selection(11, 2));
    // The list keeps the order of ticking and mixes displays and windows freely.
    EXPECT_EQ(s->manualSources().value(),
              (Sources{CaptureSource::window(10), CaptureSource::display(1), CaptureSource::window(11)}));

    // Window 10 is already in the list, so this call unticks it. The selection passed along is not
    // stored, and the old one goes away with the window.
    s->toggleManualSource(CaptureSource::window(10), selection(10, 1));
    EXPECT_EQ(s->manualSources().value(), (Sources{CaptureSource::display(1), CaptureSource::window(11)}));
    EXPECT_FALSE(s->manualWindowSelections().contains(10));

    // Ticking again appends instead of restoring the old first place, and the selection is the new
    // one with process 5, not the earlier one with process 1.
    s->toggleManualSource(CaptureSource::window(10), selection(10, 5));
    EXPECT_EQ(s->manualSources().value(),
              (Sources{CaptureSource::display(1), CaptureSource::window(11), CaptureSource::window(10)}));
    EXPECT_EQ(s->manualWindowSelections().at(10), selection(10, 5));
    EXPECT_EQ(s->manualWindowSelections().at(11), selection(11, 2));

    EXPECT_EQ(text(SettingsKey::manualSources), R"([{"display":{"_0":1}},{"window":{"_0":11}},{"window":{"_0":10}}])");
    auto reloaded = load();
    EXPECT_EQ(reloaded->manualSources().value(), s->manualSources().value());
    EXPECT_EQ(reloaded->manualWindowSelections(), s->manualWindowSelections());
}

// A window may be ticked without a known owner, so code that looks up a selection has to cope with
// a missing entry. The selections key is still written, as an empty list.
TEST_F(AppSettingsTest, aWindowTickedWithoutASelectionStaysTickedWithoutOne) {
    auto s = load();
    s->toggleManualSource(CaptureSource::window(4711), std::nullopt);
    EXPECT_EQ(s->manualSources().value(), Sources{CaptureSource::window(4711)});
    EXPECT_TRUE(s->manualWindowSelections().empty());
    EXPECT_EQ(text(SettingsKey::manualWindowSelections), "[]");
}

// Selections belong to windows, so one passed with a display is dropped when ticking, whether or
// not its number matches the display.
TEST_F(AppSettingsTest, togglingADisplayNeverLeavesASelectionBehind) {
    auto s = load();
    s->toggleManualSource(CaptureSource::display(3), selection(99));
    EXPECT_EQ(s->manualSources().value(), Sources{CaptureSource::display(3)});
    EXPECT_TRUE(s->manualWindowSelections().empty());
    EXPECT_EQ(text(SettingsKey::manualWindowSelections), "[]");

    s->toggleManualSource(CaptureSource::display(3), selection(3));  // unticking stores nothing
    EXPECT_TRUE(s->manualSources().value().empty());
    EXPECT_TRUE(s->manualWindowSelections().empty());
}

// Pruning compares the kind of source as well as the number. The new list contains display 10,
// which must not keep the selection of window 10 alive.
TEST_F(AppSettingsTest, settingTheListPrunesSelectionsOfWindowsNoLongerTicked) {
    auto s = load();
    s->toggleManualSource(CaptureSource::window(10), selection(10));
    s->toggleManualSource(CaptureSource::window(11), selection(11));
    s->setManualSources({CaptureSource::window(11), CaptureSource::display(10)});
    ASSERT_EQ(s->manualWindowSelections().size(), 1u);
    EXPECT_TRUE(s->manualWindowSelections().contains(11));
    EXPECT_EQ(text(SettingsKey::manualSources), R"([{"window":{"_0":11}},{"display":{"_0":10}}])");
    EXPECT_EQ(text(SettingsKey::manualWindowSelections),
              R"([{"owner":{"bundleIdentifier":"/usr/bin/gedit","processID":100},"windowID":11}])");
}

// Windows and displays share the numbers 1 and 2 here, so a removal that looked at the number
// alone would take out the wrong sources.
TEST_F(AppSettingsTest, removingSourcesKeepsTheOthersInOrderAndAnEmptySetStillRewrites) {
    auto s = load();
    for (auto src : {CaptureSource::window(1), CaptureSource::display(1), CaptureSource::window(2),
                     CaptureSource::display(2)})
        s->toggleManualSource(src, src.isWindow() ? std::optional(selection(src.identifier())) : std::nullopt);

    std::vector<Sources> announced;
    auto sub = s->manualSources().subscribe([&](const Sources& v) { announced.push_back(v); }, {.dropFirst = true});
    // The setup toggles have already written both keys, so the counts are taken now and compared
    // as differences.
    int sourcesWrites = store->writeCount(SettingsKey::manualSources);
    int selectionsWrites = store->writeCount(SettingsKey::manualWindowSelections);

    // An empty set is not a shortcut: the unchanged list of four is still announced once and both
    // keys are written once.
    s->removeManualSources({});
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].size(), 4u);
    EXPECT_EQ(store->writeCount(SettingsKey::manualSources), sourcesWrites + 1);
    EXPECT_EQ(store->writeCount(SettingsKey::manualWindowSelections), selectionsWrites + 1);

    // Window 99 is not in the list and is ignored. Display 1 and window 2 stay, although window 1
    // and display 2 with the same numbers go.
    s->removeManualSources({CaptureSource::window(1), CaptureSource::display(2), CaptureSource::window(99)});
    EXPECT_EQ(s->manualSources().value(), (Sources{CaptureSource::display(1), CaptureSource::window(2)}));
    ASSERT_EQ(s->manualWindowSelections().size(), 1u);
    EXPECT_TRUE(s->manualWindowSelections().contains(2));
    // Two sources were removed, but the call made a single announcement, so subscribers do not see
    // a half-finished list.
    EXPECT_EQ(announced.size(), 2u);
}

// From window 10, display 1, window 11 and display 2, the two displays remain in their order and
// both selections go. The shortened lists are written back at once, so the next load does not
// bring the windows back.
TEST_F(AppSettingsTest, discardingForANewProcessKeepsOnlyDisplaysAndRewritesBothKeys) {
    storeText(SettingsKey::manualSources,
              R"([{"window":{"_0":10}},{"display":{"_0":1}},{"window":{"_0":11}},{"display":{"_0":2}}])");
    storeText(SettingsKey::manualWindowSelections,
              R"([{"windowID":10,"owner":{"processID":1,"bundleIdentifier":"/a"}},)"
              R"({"windowID":11,"owner":{"processID":2,"bundleIdentifier":"/b"}}])");
    auto s = load();
    ASSERT_EQ(s->manualWindowSelections().size(), 2u);
    int announcements = 0;
    auto sub = s->manualSources().subscribe([&](const Sources&) { ++announcements; }, {.dropFirst = true});

    s->discardPersistedManualWindowsForNewProcess();
    EXPECT_EQ(s->manualSources().value(), (Sources{CaptureSource::display(1), CaptureSource::display(2)}));
    EXPECT_TRUE(s->manualWindowSelections().empty());
    EXPECT_EQ(announcements, 1);
    EXPECT_EQ(text(SettingsKey::manualSources), R"([{"display":{"_0":1}},{"display":{"_0":2}}])");
    EXPECT_EQ(text(SettingsKey::manualWindowSelections), "[]");
}

// Loading accepts a selection for window 10 although no source is ticked. Removing only the
// selections of ticked windows would miss it, so the whole map has to be emptied. The sources key
// did not exist before and is now written as an empty list.
TEST_F(AppSettingsTest, discardingAlsoDropsSelectionsThatBelongedToNoTickedWindow) {
    storeText(SettingsKey::manualWindowSelections, R"([{"windowID":10,"owner":{"processID":1,"bundleIdentifier":"/a"}}])");
    auto s = load();
    s->discardPersistedManualWindowsForNewProcess();
    EXPECT_TRUE(s->manualWindowSelections().empty());
    EXPECT_EQ(text(SettingsKey::manualSources), "[]");
    EXPECT_EQ(text(SettingsKey::manualWindowSelections), "[]");
}

// --- Encoding failures -------------------------------------------------------------------------

TEST_F(AppSettingsTest, aValueThatCannotBeEncodedSkipsOnlyThatKeyAndStaysInMemory) {
    auto s = load();
    // A first good write gives the selections key a value that can be seen to survive the failed
    // write below.
    s->toggleManualSource(CaptureSource::window(5), selection(5, 1, "/good"));
    const std::string storedSelections = text(SettingsKey::manualWindowSelections);

    s->toggleManualSource(CaptureSource::window(6), selection(6, 2, "/bin/\xff\xfe"));  // not UTF-8
    EXPECT_EQ(text(SettingsKey::manualSources), R"([{"window":{"_0":5}},{"window":{"_0":6}}])");
    // The two keys now disagree: the sources name windows 5 and 6, the stored selections only 5.
    // After a reload, window 6 would be ticked without a selection.
    EXPECT_EQ(text(SettingsKey::manualWindowSelections), storedSelections);
    EXPECT_EQ(s->manualWindowSelections().at(6).owner.bundleIdentifier, "/bin/\xff\xfe");

    // 0xc3 starts a two-byte UTF-8 sequence and no second byte follows, so the text cannot be
    // written as JSON and the key is left alone.
    s->persistShortcutBindings({{ShortcutAction::startStop, ShortcutBinding{1, 0, "\xc3"}}});
    EXPECT_EQ(store->writeCount(SettingsKey::shortcutBindings), 0);
}

// --- The shared instance -----------------------------------------------------------------------

TEST_F(AppSettingsTest, theInstalledInstanceIsTheSharedOneAndEarlierOnesStayUsable) {
    auto first = std::make_shared<AppSettings>(store);
    AppSettings::setShared(first);
    EXPECT_EQ(&AppSettings::shared(), first.get());

    AppSettings& held = AppSettings::shared();
    // A weak pointer can tell whether the object still exists without keeping it alive itself.
    std::weak_ptr<AppSettings> weakFirst = first;
    // Gives up the test's own ownership, so from here on the object lives only if setShared kept
    // it.
    first.reset();
    AppSettings::setShared(std::make_shared<AppSettings>(std::make_shared<InMemoryDefaultsStore>()));
    EXPECT_NE(&AppSettings::shared(), &held);
    // Installing another instance does not destroy the earlier one. References taken from shared()
    // before the change therefore stay valid.
    EXPECT_FALSE(weakFirst.expired());
    held.setAutoStart(true);  // still alive, still writing to its own store
    EXPECT_EQ(store->boolean(SettingsKey::autoStart), true);
}

}  // namespace
}  // namespace panecast
