#pragma once
// GnomeCustomShortcuts: the shortcuts as GNOME custom keyboard shortcuts, which GNOME's
// settings daemon grabs and answers by running `panecast --action NAME` (the running application
// gets the action over the session bus). Read and written with the `gsettings` tool, one short
// process per key, with arguments passed as a list (no shell) and every value in GVariant text
// that GnomeShortcutRules builds. Only entries under our own path prefix are ever written or
// removed. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shortcuts/DesktopShortcuts.h"
#include "support/PlatformError.h"
#include "wayland/GnomeShortcutRules.h"

namespace panecast::wayland {

class GnomeCustomShortcuts final : public DesktopShortcuts {
public:
    // Absent when GNOME's media-keys settings cannot be read (no GNOME, no gsettings, or no dconf
    // to keep what is written). `executable` is our own absolute path; `offered` the actions
    // that can work on this desktop.
    static std::shared_ptr<GnomeCustomShortcuts> create(std::string executable, std::vector<ShortcutAction> offered,
                                                        std::string gsettings = "gsettings");

    Kind kind() const override { return Kind::gnomeCustomShortcuts; }
    std::vector<std::string> offerLines() const override;

    void setBindings(const ShortcutBindings& bindings) override;
    void add() override;
    void remove() override;
    void refresh() override;

    GnomeCustomShortcuts(std::string executable, std::vector<ShortcutAction> offered, std::string gsettings);

private:
    Result<std::string> run(const std::vector<std::string>& arguments) const;
    Result<GnomeKeybindings> read() const;
    Status writeEntries(const std::vector<ShortcutAction>& actions);
    // Reads GNOME's list of custom shortcuts and writes back what `change` makes of it.
    using CustomListChange = std::function<std::vector<std::string>(const std::vector<std::string>&)>;
    Status rewriteCustomList(const CustomListChange& change);
    void finish(const Status& status);

    std::string executable_;
    std::vector<ShortcutAction> offered_;
    std::string gsettings_;
    ShortcutBindings bindings_;
    GnomeKeybindings gnome_;
};

}  // namespace panecast::wayland
