/*
 * Writes the capture value types as JSON and reads them back. Each reader checks the shape first
 * and then the fields, and returns the first failure as a PlatformError instead of throwing it; an
 * error from a nested reader is passed up unchanged. ManualWindowSelection reads its owner through
 * WindowOwnerIdentity, and integers go through one range-checking helper. Writers and readers must
 * agree on the key names, or values already stored stop decoding.
 */
#include "model/CaptureSource.h"

#include <limits>

namespace panecast {

namespace {

PlatformError decodingError(DecodingErrorCode code, std::string description) {
    return PlatformError{kDecodingErrorDomain, static_cast<std::int64_t>(code), std::move(description)};
}

// Reads an integer JSON number that fits in [lo, hi]; floats, strings and booleans fail.
template <class Int>
Result<Int> readInteger(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return decodingError(DecodingErrorCode::keyNotFound, std::string("No value for key ") + key);
    // True for signed and unsigned storage alike, so 7 passes, while 7.0 is held as a float and
    // gives typeMismatch.
    if (!it->is_number_integer())
        return decodingError(DecodingErrorCode::typeMismatch, std::string("Expected an integer for ") + key);
    constexpr auto lo = std::numeric_limits<Int>::min();
    constexpr auto hi = std::numeric_limits<Int>::max();
    // The parser stores non-negative integers as unsigned. Comparing them as uint64 keeps a value
    // above the int64 maximum from turning negative first. For a uint32 target, 4294967295 passes
    // and 4294967296 gives dataCorrupted.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(hi))
            return decodingError(DecodingErrorCode::dataCorrupted, std::string("Number out of range for ") + key);
        return static_cast<Int>(v);
    }
    auto v = it->get<std::int64_t>();
    // Parsed negative numbers arrive here: -1 is below the minimum of a uint32 target and fails,
    // but fits an int32 one.
    if (v < static_cast<std::int64_t>(lo) || v > static_cast<std::int64_t>(hi))
        return decodingError(DecodingErrorCode::dataCorrupted, std::string("Number out of range for ") + key);
    return static_cast<Int>(v);
}

}  // namespace

nlohmann::json CaptureSource::toJson() const {
    // The doubled braces matter: a list of string and value pairs becomes an object, whereas a
    // single pair of braces would give the array ["_0", id].
    return nlohmann::json{{isDisplay() ? "display" : "window", nlohmann::json{{"_0", id_}}}};
}

Result<CaptureSource> CaptureSource::fromJson(const nlohmann::json& json) {
    if (!json.is_object()) return decodingError(DecodingErrorCode::typeMismatch, "Expected an object");
    int found = 0;
    Kind kind = Kind::display;
    const nlohmann::json* payload = nullptr;
    // Other keys are skipped, so an extra one does no harm. An object with neither known key ends
    // with found at 0, one with both at 2, and both cases fail below.
    for (auto it = json.begin(); it != json.end(); ++it) {
        if (it.key() == "display" || it.key() == "window") {
            ++found;
            kind = it.key() == "display" ? Kind::display : Kind::window;
            payload = &it.value();
        }
    }
    // Past this check payload is known to be non-null, since it is set whenever found is raised.
    if (found != 1) return decodingError(DecodingErrorCode::typeMismatch, "Invalid number of keys found, expected one.");
    if (!payload->is_object()) return decodingError(DecodingErrorCode::typeMismatch, "Expected an object");
    auto id = readInteger<std::uint32_t>(*payload, "_0");
    if (!id) return id.error();
    return CaptureSource(kind, *id);
}

std::ostream& operator<<(std::ostream& os, const CaptureSource& s) {
    return os << (s.isDisplay() ? "display " : "window ") << s.identifier();
}

nlohmann::json WindowOwnerIdentity::toJson() const {
    return nlohmann::json{{"processID", processID}, {"bundleIdentifier", bundleIdentifier}};
}

Result<WindowOwnerIdentity> WindowOwnerIdentity::fromJson(const nlohmann::json& json) {
    if (!json.is_object()) return decodingError(DecodingErrorCode::typeMismatch, "Expected an object");
    // Any int32 is accepted, negative ones included, and an empty bundleIdentifier passes too;
    // only type and range are checked.
    auto pid = readInteger<std::int32_t>(json, "processID");
    if (!pid) return pid.error();
    auto it = json.find("bundleIdentifier");
    if (it == json.end()) return decodingError(DecodingErrorCode::keyNotFound, "No value for key bundleIdentifier");
    if (!it->is_string()) return decodingError(DecodingErrorCode::typeMismatch, "Expected a string for bundleIdentifier");
    return WindowOwnerIdentity{*pid, it->get<std::string>()};
}

nlohmann::json ManualWindowSelection::toJson() const {
    return nlohmann::json{{"windowID", windowID}, {"owner", owner.toJson()}};
}

Result<ManualWindowSelection> ManualWindowSelection::fromJson(const nlohmann::json& json) {
    if (!json.is_object()) return decodingError(DecodingErrorCode::typeMismatch, "Expected an object");
    auto id = readInteger<std::uint32_t>(json, "windowID");
    if (!id) return id.error();
    auto it = json.find("owner");
    if (it == json.end()) return decodingError(DecodingErrorCode::keyNotFound, "No value for key owner");
    auto owner = WindowOwnerIdentity::fromJson(*it);
    if (!owner) return owner.error();
    return ManualWindowSelection{*id, *owner};
}

}  // namespace panecast
