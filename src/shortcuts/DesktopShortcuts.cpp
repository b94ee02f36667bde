/*
 * Looks up each action in turn, stopping at the first missing or invalid binding, before checking
 * for duplicates.
 */
#include "shortcuts/DesktopShortcuts.h"

namespace panecast {

bool isApplicableBindingSet(const ShortcutBindings& bindings) {
    for (auto action : allShortcutActions) {
        auto it = bindings.find(action);
        if (it == bindings.end() || !it->second.isValid()) return false;
    }
    return duplicateShortcutActions(bindings).empty();
}

}  // namespace panecast
