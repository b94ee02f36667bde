#pragma once
// Turns the capture service's shareable content into the lists the user picks from and the sets
// of sources that exist at all.

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "model/CaptureSource.h"
#include "platform/CaptureService.h"
#include "platform/WindowServer.h"
#include "support/Task.h"

namespace panecast {

class SourceLister {
public:
    struct Lists {
        std::vector<CaptureSourceInfo> displays;
        std::vector<CaptureSourceInfo> windows;
        friend bool operator==(const Lists&, const Lists&) = default;
    };

    struct Snapshot {
        Lists lists;
        std::unordered_set<CaptureSource> existingSources;
        std::unordered_set<CaptureSource> onScreenSources;
    };

    static const std::vector<std::string>& hiddenBundlePrefixes();
    static bool isHiddenSystemApp(const ShareableApplication& app);

    // `windowServer` supplies the screens (display titles) and our own bundle identifier.
    static Snapshot makeSnapshot(const ShareableContent& content, const std::unordered_set<std::uint32_t>& excludingWindowIDs,
                                 WindowServer& windowServer);
    static Lists makeLists(const ShareableContent& content, const std::unordered_set<std::uint32_t>& excludingWindowIDs,
                           WindowServer& windowServer);
};

// Lists sources for the session.
class SourceSnapshotListing {
public:
    virtual ~SourceSnapshotListing() = default;
    virtual Task<Result<SourceLister::Snapshot>> fetch(std::unordered_set<std::uint32_t> excludingWindowIDs) = 0;
};

}  // namespace panecast
