#include "model/ShortcutBinding.h"

#include "model/CaptureSource.h"

namespace panecast {

std::string_view rawValue(ShortcutAction action) {
    switch (action) {
        case ShortcutAction::startStop: return "startStop";
        case ShortcutAction::showPicker: return "showPicker";
        case ShortcutAction::showWindow: return "showWindow";
        case ShortcutAction::hideToggle: return "hideToggle";
    }
    return "";
}

std::optional<ShortcutAction> shortcutActionFromRawValue(std::string_view raw) {
    for (auto a : allShortcutActions)
        if (rawValue(a) == raw) return a;
    return std::nullopt;
}

nlohmann::json ShortcutBinding::toJson() const {
    return nlohmann::json{{"keyCode", keyCode}, {"modifiers", modifiers}, {"characters", characters}};
}

Result<ShortcutBinding> ShortcutBinding::fromJson(const nlohmann::json& json) {
    auto fail = [](DecodingErrorCode c, std::string d) {
        return PlatformError{kDecodingErrorDomain, static_cast<std::int64_t>(c), std::move(d)};
    };
    if (!json.is_object()) return fail(DecodingErrorCode::typeMismatch, "Expected an object");
    ShortcutBinding b;
    for (const char* key : {"keyCode", "modifiers"}) {
        auto it = json.find(key);
        if (it == json.end()) return fail(DecodingErrorCode::keyNotFound, std::string("No value for key ") + key);
        if (!it->is_number_integer())
            return fail(DecodingErrorCode::typeMismatch, std::string("Expected an integer for ") + key);
        if (it->is_number_unsigned() ? it->get<std::uint64_t>() > 0xffffffffULL
                                     : (it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 0xffffffffLL))
            return fail(DecodingErrorCode::dataCorrupted, std::string("Number out of range for ") + key);
        (std::string_view(key) == "keyCode" ? b.keyCode : b.modifiers) =
            static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
    auto it = json.find("characters");
    if (it == json.end()) return fail(DecodingErrorCode::keyNotFound, "No value for key characters");
    if (!it->is_string()) return fail(DecodingErrorCode::typeMismatch, "Expected a string for characters");
    b.characters = it->get<std::string>();
    return b;
}

const ShortcutBindings& defaultShortcutBindings() {
    static const ShortcutBindings bindings{
        {ShortcutAction::startStop, {1, ModifierMask::control | ModifierMask::command, "S"}},
        {ShortcutAction::showPicker, {35, ModifierMask::control | ModifierMask::command, "P"}},
        {ShortcutAction::showWindow, {13, ModifierMask::control | ModifierMask::command, "W"}},
        {ShortcutAction::hideToggle, {4, ModifierMask::control | ModifierMask::command, "H"}},
    };
    return bindings;
}

}  // namespace panecast
