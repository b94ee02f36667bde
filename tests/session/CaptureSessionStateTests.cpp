/*
 * Checks the session state and the recovery policy as plain values, without a controller, a queue
 * or a desktop. One table ties the states to their user-visible texts and to the live, busy and
 * idle groups. A second test covers equality and the payload accessors. The last feeds the policy
 * a failed source, an ordered candidate list and an available set, and compares the source it
 * picks.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "session/CaptureRecoveryPolicy.h"
#include "session/CaptureSessionState.h"

using namespace panecast;

namespace {

using P = ScreenRecordingPermission;
using R = CaptureRecoveryReason;
using S = CaptureSessionState;

// One expected row: an empty guidance means that the state offers no advice, which differs from an
// empty text.
struct StateRow {
    S state;
    const char* message;
    std::optional<std::string> guidance;
    bool live;
    bool busy;
};

}  // namespace

TEST(CaptureSessionState, EveryStateHasItsMessageGuidanceAndGroup) {
    // The groups overlap without being equal: stopping is busy but no longer live, while
    // waitingForSource is both, since the session goes on without a source. A payload can change
    // the texts too: revoked has its own message, and granted has no guidance.
    const std::vector<StateRow> rows = {
        {S::permissionRequired(P::notDetermined), "画面収録の許可が必要です",
         "開始または再試行すると、macOS の画面収録許可を確認できます。", false, false},
        {S::permissionRequired(P::granted), "画面収録の許可が必要です", std::nullopt, false, false},
        {S::permissionRequired(P::denied), "画面収録の許可が必要です",
         "システム設定で画面収録を許可してから再試行してください。", false, false},
        {S::permissionRequired(P::revoked), "画面収録の許可が取り消されました",
         "出力を安全に停止しました。画面収録を再許可してから再試行してください。", false, false},
        {S::recoveryRequired(R::sourceUnavailable), "利用可能な共有ソースがありません",
         "出力を安全に停止しました。ソースを確認して再試行してください。", false, false},
        {S::recoveryRequired(R::switchFailed), "共有ソースの切替に失敗しました",
         "古い映像を消して安全に停止しました。再試行してください。", false, false},
        {S::recoveryRequired(R::streamStopped), "画面共有が停止しました",
         "古い映像を消して安全に停止しました。再試行してください。", false, false},
        {S::stopped(), "停止中", std::nullopt, false, false},
        {S::starting(), "開始中…", std::nullopt, true, true},
        {S::running(), "稼働中", std::nullopt, true, true},
        {S::switching(), "切替中…", std::nullopt, true, true},
        {S::waitingForSource(), "ソース待ち", std::nullopt, true, true},
        {S::stopping(), "停止処理中…", std::nullopt, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.state.description());
        EXPECT_EQ(row.state.statusMessage(), row.message);
        EXPECT_EQ(recoveryGuidance(row.state), row.guidance);
        EXPECT_EQ(row.state.isLive(), row.live);
        EXPECT_EQ(row.state.isBusy(), row.busy);
        // Idle has no column of its own because it must be the exact opposite of busy.
        EXPECT_EQ(row.state.isIdle(), !row.busy);
    }
}

TEST(CaptureSessionState, EqualityComparesCaseAndPayload) {
    // A default-made state is stopped.
    EXPECT_EQ(S(), S::stopped());
    EXPECT_EQ(S::permissionRequired(P::denied), S::permissionRequired(P::denied));
    EXPECT_NE(S::permissionRequired(P::denied), S::permissionRequired(P::revoked));
    EXPECT_NE(S::recoveryRequired(R::sourceUnavailable), S::permissionRequired(P::notDetermined))
        << "payloads of different cases never make states equal";
    EXPECT_EQ(S::recoveryRequired(R::streamStopped).recoveryReason(), R::streamStopped);
    // Asking a state for a payload it does not carry gives nothing back, not a default value.
    EXPECT_EQ(S::running().permission(), std::nullopt);
}

TEST(CaptureRecoveryPolicy, NextSourceIsTheFirstAvailableCandidateOtherThanTheFailedOne) {
    const auto d1 = CaptureSource::display(1), d2 = CaptureSource::display(2), w7 = CaptureSource::window(7);
    struct Row {
        const char* name;
        std::vector<CaptureSource> candidates;
        std::unordered_set<CaptureSource> available;
        std::optional<CaptureSource> expected;
    };
    // The failed source is d1 in all rows. In the first, both d1 entries are passed over and d2 is
    // taken. In the fourth, w7 wins because it comes first among the candidates; the available set
    // is unordered and serves for membership alone.
    const std::vector<Row> rows = {
        {"the failed source listed twice is skipped both times", {d1, d1, d2}, {d1, d2}, d2},
        {"candidates outside the available set give none", {d2, w7}, {d1}, std::nullopt},
        {"an empty candidate list gives none", {}, {d1, d2}, std::nullopt},
        {"order of the candidates decides", {w7, d2}, {d2, w7}, w7},
        {"only the failed source available gives none", {d1}, {d1}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CaptureRecoveryPolicy::nextSource(d1, row.candidates, row.available), row.expected);
    }
}
