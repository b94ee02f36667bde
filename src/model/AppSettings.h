#pragma once
// AppSettings: every persisted setting, read once from a DefaultsStore at creation, published to
// observers, and written back on every change. Main thread only.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/CaptureSource.h"
#include "model/DefaultsStore.h"
#include "model/FollowMode.h"
#include "model/ShortcutBinding.h"
#include "support/Published.h"

namespace panecast {

namespace SettingsKey {
inline constexpr const char* followMode = "panecast.followMode";
inline constexpr const char* targetFPS = "panecast.targetFPS";
inline constexpr const char* alwaysOnTop = "panecast.alwaysOnTop";
inline constexpr const char* autoStart = "panecast.autoStart";
inline constexpr const char* hideOutputWindow = "panecast.hideOutputWindow";
inline constexpr const char* manualSources = "panecast.manualSources";
inline constexpr const char* manualWindowSelections = "panecast.manualWindowSelections";
inline constexpr const char* shortcutBindings = "panecast.shortcutBindings";
}  // namespace SettingsKey

class AppSettings {
public:
    explicit AppSettings(std::shared_ptr<DefaultsStore> defaults);

    // The process-wide instance; the application installs it once at launch, over the persistent
    // store. Should anything ask before that, it gets an instance over a store in memory. An
    // instance replaced by setShared() stays alive, so references to it remain valid.
    static AppSettings& shared();
    static void setShared(std::shared_ptr<AppSettings> settings);

    DefaultsStore& defaults() { return *defaults_; }

    // Published values. Assign through the setters, never through the Published directly.
    const Published<FollowMode>& followMode() const { return followMode_; }
    const Published<int>& targetFPS() const { return targetFPS_; }
    const Published<bool>& alwaysOnTop() const { return alwaysOnTop_; }
    const Published<bool>& autoStart() const { return autoStart_; }
    const Published<bool>& hideOutputWindow() const { return hideOutputWindow_; }
    const Published<std::vector<CaptureSource>>& manualSources() const { return manualSources_; }
    const Published<ShortcutBindings>& shortcutBindings() const { return shortcutBindings_; }
    // Not published; read when needed.
    const std::unordered_map<std::uint32_t, ManualWindowSelection>& manualWindowSelections() const {
        return manualWindowSelections_;
    }

    // Store, announce, then write under the key.
    void setFollowMode(FollowMode mode);
    void setTargetFPS(int fps);  // stored as given; consumers clamp
    void setAlwaysOnTop(bool value);
    void setAutoStart(bool value);
    void setHideOutputWindow(bool value);
    // Announces the list, prunes the selections and rewrites both list keys.
    void setManualSources(std::vector<CaptureSource> sources);
    // Publishes only; writing is persistShortcutBindings().
    void setShortcutBindings(ShortcutBindings bindings);

    void toggleManualSource(const CaptureSource& source, const std::optional<ManualWindowSelection>& windowSelection);
    void removeManualSources(const std::unordered_set<CaptureSource>& sources);
    void discardPersistedManualWindowsForNewProcess();
    void persistShortcutBindings(const ShortcutBindings& bindings);

private:
    void publishManualSources(std::vector<CaptureSource> sources);
    void persistManualSources();

    std::shared_ptr<DefaultsStore> defaults_;
    Published<FollowMode> followMode_{FollowMode::mouse};
    Published<int> targetFPS_{30};
    Published<bool> alwaysOnTop_{false};
    Published<bool> autoStart_{false};
    Published<bool> hideOutputWindow_{false};
    Published<std::vector<CaptureSource>> manualSources_;
    std::unordered_map<std::uint32_t, ManualWindowSelection> manualWindowSelections_;
    Published<ShortcutBindings> shortcutBindings_;
};

}  // namespace panecast
