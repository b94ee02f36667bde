/*
 * Scans the candidates in the order given, so the caller's order is the priority: with A failed,
 * candidates [A, B, C] and {A, C} available, C is chosen.
 */
#include "session/CaptureRecoveryPolicy.h"

namespace panecast::CaptureRecoveryPolicy {

std::optional<CaptureSource> nextSource(const CaptureSource& failed, const std::vector<CaptureSource>& candidates,
                                        const std::unordered_set<CaptureSource>& availableSources) {
    for (const auto& candidate : candidates) {
        if (candidate != failed && availableSources.contains(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace panecast::CaptureRecoveryPolicy
