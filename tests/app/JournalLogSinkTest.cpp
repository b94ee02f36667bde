/*
 * Checks that a JournalLogSink whose path leads to no journal socket says so and writes its
 * records and plain lines to standard error instead.
 */
#include "app/JournalLogSink.h"

#include <gtest/gtest.h>

namespace panecast {
namespace {

// Returns what the sink writes to standard error for two records and one plain line.
std::string stderrOf(JournalLogSink& sink) {
    testing::internal::CaptureStderr();
    sink.write({"com.fernquay.panecast", "capture-stream", LogLevel::error, "stream stopped: code=-3801"});
    sink.write({"com.fernquay.panecast", "source-resolution", LogLevel::defaultLevel, "switch to display 1"});
    sink.writePlain("[panecast] pruned 1 terminated manual source(s)");
    return testing::internal::GetCapturedStderr();
}

// A record's message follows its level and a colon; a plain line goes out unchanged.
const char* const kExpected =
    "com.fernquay.panecast capture-stream error: stream stopped: code=-3801\n"
    "com.fernquay.panecast source-resolution default: switch to display 1\n"
    "[panecast] pruned 1 terminated manual source(s)\n";

TEST(JournalLogSink, withoutAJournalRecordsAndPlainLinesGoToStandardError) {
    JournalLogSink sink("/nonexistent/journal/socket");
    EXPECT_FALSE(sink.usesJournal());
    EXPECT_EQ(stderrOf(sink), kExpected);

    // A path that is not a socket is no journal either.
    JournalLogSink notASocket("/proc/self/exe");
    EXPECT_FALSE(notASocket.usesJournal());
}


}  // namespace
}  // namespace panecast
