#pragma once
// Which source a failed switch falls back to.

#include <optional>
#include <unordered_set>
#include <vector>

#include "model/CaptureSource.h"

namespace panecast {

namespace CaptureRecoveryPolicy {

// The first candidate, in order, that is not `failed` and is available; none otherwise.
std::optional<CaptureSource> nextSource(const CaptureSource& failed, const std::vector<CaptureSource>& candidates,
                                        const std::unordered_set<CaptureSource>& availableSources);

}  // namespace CaptureRecoveryPolicy

}  // namespace panecast
