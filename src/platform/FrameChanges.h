#pragma once
// FrameChanges: where a stream's frame differs from the frames the stream delivered before it,
// so a consumer that holds one of those can redraw only that instead of comparing pixels.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "support/PixelRect.h"

namespace panecast {

class FrameChanges {
public:
    // One frame: its serial (unique in the process) and the rectangles, in frame pixels, outside
    // which it equals the frame the stream delivered before it; absent when that is not known.
    struct Step {
        std::uint64_t serial = 0;
        std::optional<std::vector<PixelRect>> rects;
    };

    // The stream's recent frames, oldest first; the last is this frame.
    explicit FrameChanges(std::vector<std::shared_ptr<const Step>> steps) : steps_(std::move(steps)) {}

    std::uint64_t serial() const { return steps_.empty() ? 0 : steps_.back()->serial; }

    // The rectangles (they may overlap) outside which this frame equals frame `earlier` of the
    // same stream; absent when that frame is not among the recent ones or a step since is not known.
    std::optional<std::vector<PixelRect>> since(std::uint64_t earlier) const {
        std::size_t k = steps_.size();
        while (k > 0 && steps_[k - 1]->serial != earlier) --k;
        if (k == 0 || earlier == 0) return std::nullopt;
        std::vector<PixelRect> out;
        for (; k < steps_.size(); ++k) {
            if (!steps_[k]->rects) return std::nullopt;
            out.insert(out.end(), steps_[k]->rects->begin(), steps_[k]->rects->end());
        }
        return out;
    }

private:
    std::vector<std::shared_ptr<const Step>> steps_;
};

}  // namespace panecast
