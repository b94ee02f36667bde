#include "model/AppSettings.h"

#include <algorithm>
#include <limits>
#include <string>

#include "support/Log.h"

namespace panecast {

namespace {

// Parses stored bytes; gives a discarded value when they are not JSON.
nlohmann::json parseStored(const std::optional<std::vector<std::uint8_t>>& bytes) {
    if (!bytes) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, /*allow_exceptions=*/false);
}

// Compact UTF-8 bytes, or nothing when a string in the value is not valid UTF-8.
std::optional<std::vector<std::uint8_t>> encode(const nlohmann::json& value) {
    try {
        std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        return std::vector<std::uint8_t>(text.begin(), text.end());
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// A JSON value under `key` that does not decode falls back to its default, and the store is told,
// so that what the user wrote there is kept before the key is next written. Text where data
// belongs (a hand edit that lost its @ByteArray) is as unreadable as data that is not JSON.
template <class T, class Decode>
T loadJson(DefaultsStore& store, const char* key, T fallback, Decode decode) {
    auto bytes = store.data(key);
    if (!bytes) {
        if (store.string(key)) store.reportUnreadableValue(key);
        return fallback;
    }
    auto json = parseStored(bytes);
    if (json.is_discarded()) {
        store.reportUnreadableValue(key);
        return fallback;
    }
    if (auto value = decode(json)) return std::move(*value);
    store.reportUnreadableValue(key);
    return fallback;
}

std::optional<std::vector<CaptureSource>> decodeManualSources(const nlohmann::json& json) {
    if (!json.is_array()) return std::nullopt;
    std::vector<CaptureSource> sources;
    sources.reserve(json.size());
    for (const auto& element : json) {
        auto source = CaptureSource::fromJson(element);
        if (!source) return std::nullopt;  // one bad element spoils the whole list
        sources.push_back(*source);
    }
    return sources;
}

std::optional<std::unordered_map<std::uint32_t, ManualWindowSelection>> decodeManualWindowSelections(
    const nlohmann::json& json) {
    if (!json.is_array()) return std::nullopt;
    std::unordered_map<std::uint32_t, ManualWindowSelection> selections;
    for (const auto& element : json) {
        auto selection = ManualWindowSelection::fromJson(element);
        if (!selection) return std::nullopt;
        selections.insert_or_assign(selection->windowID, *selection);  // later duplicates win
    }
    return selections;
}

std::optional<ShortcutBindings> decodeShortcutBindings(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    // Every value must decode, also under keys that name no action; only then does any apply.
    ShortcutBindings stored;
    for (auto it = json.begin(); it != json.end(); ++it) {
        auto binding = ShortcutBinding::fromJson(it.value());
        if (!binding) return std::nullopt;
        if (auto action = shortcutActionFromRawValue(it.key())) stored.insert_or_assign(*action, *binding);
    }
    ShortcutBindings bindings = defaultShortcutBindings();
    for (auto& [action, binding] : stored) bindings.insert_or_assign(action, binding);
    return bindings;
}

int loadTargetFPS(const DefaultsStore& store) {
    std::int64_t fps = store.integer(SettingsKey::targetFPS).value_or(0);
    if (fps == 0) return 30;
    // Kept unchecked as stored; saturating a huge value gives consumers the same clamped result.
    return static_cast<int>(std::clamp<std::int64_t>(fps, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

std::shared_ptr<AppSettings>& sharedInstance() {
    static std::shared_ptr<AppSettings> instance;
    return instance;
}

}  // namespace

AppSettings::AppSettings(std::shared_ptr<DefaultsStore> defaults) : defaults_(std::move(defaults)) {
    DefaultsStore& store = *defaults_;
    followMode_.set(
        followModeFromRawValue(store.string(SettingsKey::followMode).value_or("mouse")).value_or(FollowMode::mouse));
    targetFPS_.set(loadTargetFPS(store));
    alwaysOnTop_.set(store.boolean(SettingsKey::alwaysOnTop).value_or(false));
    autoStart_.set(store.boolean(SettingsKey::autoStart).value_or(false));
    hideOutputWindow_.set(store.boolean(SettingsKey::hideOutputWindow).value_or(false));
    manualSources_.set(loadJson(store, SettingsKey::manualSources, std::vector<CaptureSource>{}, decodeManualSources));
    manualWindowSelections_ = loadJson(store, SettingsKey::manualWindowSelections,
                                       std::unordered_map<std::uint32_t, ManualWindowSelection>{},
                                       decodeManualWindowSelections);
    shortcutBindings_.set(
        loadJson(store, SettingsKey::shortcutBindings, defaultShortcutBindings(), decodeShortcutBindings));
}

AppSettings& AppSettings::shared() {
    auto& instance = sharedInstance();
    if (!instance) {
        // The application installs the persistent instance before anything asks for it; should
        // that ever be missed, keep working with settings that last for this run only.
        Logger("com.fernquay.panecast", "settings")
            .error("no settings store installed; settings are kept in memory for this run");
        instance = std::make_shared<AppSettings>(std::make_shared<InMemoryDefaultsStore>());
    }
    return *instance;
}

void AppSettings::setShared(std::shared_ptr<AppSettings> settings) {
    // References handed out earlier must stay valid: an instance lives until the process ends.
    static std::vector<std::shared_ptr<AppSettings>> retired;
    if (sharedInstance()) retired.push_back(std::move(sharedInstance()));
    sharedInstance() = std::move(settings);
}

void AppSettings::setFollowMode(FollowMode mode) {
    followMode_.set(mode);
    defaults_->setString(SettingsKey::followMode, std::string(rawValue(mode)));
}

void AppSettings::setTargetFPS(int fps) {
    targetFPS_.set(fps);
    defaults_->setInteger(SettingsKey::targetFPS, fps);
}

void AppSettings::setAlwaysOnTop(bool value) {
    alwaysOnTop_.set(value);
    defaults_->setBoolean(SettingsKey::alwaysOnTop, value);
}

void AppSettings::setAutoStart(bool value) {
    autoStart_.set(value);
    defaults_->setBoolean(SettingsKey::autoStart, value);
}

void AppSettings::setHideOutputWindow(bool value) {
    hideOutputWindow_.set(value);
    defaults_->setBoolean(SettingsKey::hideOutputWindow, value);
}

void AppSettings::setManualSources(std::vector<CaptureSource> sources) { publishManualSources(std::move(sources)); }

void AppSettings::setShortcutBindings(ShortcutBindings bindings) { shortcutBindings_.set(std::move(bindings)); }

void AppSettings::toggleManualSource(const CaptureSource& source,
                                     const std::optional<ManualWindowSelection>& windowSelection) {
    std::vector<CaptureSource> sources = manualSources_.value();
    auto it = std::find(sources.begin(), sources.end(), source);
    if (it != sources.end()) {
        sources.erase(it);
    } else {
        if (windowSelection) manualWindowSelections_.insert_or_assign(windowSelection->windowID, *windowSelection);
        sources.push_back(source);
    }
    publishManualSources(std::move(sources));
}

void AppSettings::removeManualSources(const std::unordered_set<CaptureSource>& remove) {
    std::vector<CaptureSource> sources = manualSources_.value();
    std::erase_if(sources, [&](const CaptureSource& s) { return remove.contains(s); });
    publishManualSources(std::move(sources));
}

void AppSettings::discardPersistedManualWindowsForNewProcess() {
    manualWindowSelections_.clear();
    std::vector<CaptureSource> sources = manualSources_.value();
    std::erase_if(sources, [](const CaptureSource& s) { return s.isWindow(); });
    publishManualSources(std::move(sources));
}

void AppSettings::persistShortcutBindings(const ShortcutBindings& bindings) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [action, binding] : bindings) object[std::string(rawValue(action))] = binding.toJson();
    if (auto bytes = encode(object)) defaults_->setData(SettingsKey::shortcutBindings, *bytes);
}

void AppSettings::publishManualSources(std::vector<CaptureSource> sources) {
    manualSources_.set(std::move(sources));
    std::unordered_set<std::uint32_t> tickedWindows;
    for (const auto& s : manualSources_.value())
        if (auto id = s.windowID()) tickedWindows.insert(*id);
    std::erase_if(manualWindowSelections_, [&](const auto& entry) { return !tickedWindows.contains(entry.first); });
    persistManualSources();
}

void AppSettings::persistManualSources() {
    nlohmann::json sources = nlohmann::json::array();
    for (const auto& s : manualSources_.value()) sources.push_back(s.toJson());
    if (auto bytes = encode(sources)) defaults_->setData(SettingsKey::manualSources, *bytes);

    // Written in list order so the stored text is stable from one write to the next.
    nlohmann::json selections = nlohmann::json::array();
    for (const auto& s : manualSources_.value()) {
        if (auto id = s.windowID()) {
            if (auto it = manualWindowSelections_.find(*id); it != manualWindowSelections_.end())
                selections.push_back(it->second.toJson());
        }
    }
    if (auto bytes = encode(selections)) defaults_->setData(SettingsKey::manualWindowSelections, *bytes);
}

}  // namespace panecast
