#pragma once
// DesktopShortcuts: hot keys that the desktop holds for us where we cannot grab keys ourselves
// (a Wayland session): GNOME's own custom keyboard shortcuts, which run `panecast --action NAME`,
// or the GlobalShortcuts portal, which signals the presses. The bindings the user records stay
// ours; the desktop is asked to bind them only with the user's consent, and is told every later
// change. Main thread only.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/ShortcutBinding.h"
#include "support/Published.h"

namespace panecast {

class DesktopShortcuts {
public:
    enum class State {
        notAdded,    // the desktop does not bind it for us (yet)
        registered,  // the desktop runs the action on its keys
        conflict,    // bound for us, but another shortcut of the desktop uses the same keys
        notOffered,  // never offered here (the action cannot work on this desktop)
    };
    using States = std::map<ShortcutAction, State>;

    enum class Kind { gnomeCustomShortcuts, portal };

    virtual ~DesktopShortcuts() = default;

    virtual Kind kind() const = 0;
    // Per action, as last read from the desktop.
    const Published<States>& states() const { return states_; }
    // Whether the user's consent stands: some entry of ours is there (or the portal session is).
    const Published<bool>& added() const { return added_; }
    // What the last add, change or removal could not do, in the user's words; empty when it went well.
    const Published<std::string>& lastError() const { return lastError_; }
    // One line per action that adding would bind, for the confirmation.
    virtual std::vector<std::string> offerLines() const = 0;

    // The bindings now in force in the application; once added, the desktop's follow.
    virtual void setBindings(const ShortcutBindings& bindings) = 0;
    // The user agreed: bind the offered actions with the current bindings.
    virtual void add() = 0;
    // Takes away everything of ours, and nothing else.
    virtual void remove() = 0;
    // Reads the desktop's bindings again (another program may have changed them).
    virtual void refresh() = 0;
    // Who runs a pressed action, where the presses come to us (the portal's signals); GNOME's
    // own shortcuts reach the application as `panecast --action` instead.
    virtual void setDelivery(std::function<void(ShortcutAction)>) {}

    // The actions whose keys really reach us.
    static ShortcutActionSet activeActions(const States& states) {
        ShortcutActionSet active;
        for (const auto& [action, state] : states)
            if (state == State::registered) active.insert(action);
        return active;
    }

protected:
    // What each desktop's realisation publishes.
    Published<States> states_;
    Published<bool> added_{false};
    Published<std::string> lastError_;
};

// Whether a set of bindings is one a desktop can be given: all four actions, each valid, no two
// with the same keys (the rules the shortcut registry applies before it registers anything).
bool isApplicableBindingSet(const ShortcutBindings& bindings);

}  // namespace panecast
