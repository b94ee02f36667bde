/*
 * Models a capture target as a kind plus a 32-bit number, with records that tie a window to its
 * owner and a source to its display text. Values are built in code or decoded through fromJson,
 * which gives either the value or an error. Equality compares all members, and the std::hash
 * specialisations at the end cover the same members, so equal values hash alike in unordered
 * containers. A hash must not take in anything that equality ignores.
 */
#pragma once
// What can be shared (a whole display or one window) and who owns a shared window. Plain values;
// their JSON forms are a stored format.

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/PlatformError.h"

namespace panecast {

// Domain of the errors the JSON readers give.
inline constexpr const char* kDecodingErrorDomain = "DecodingError";
// The numbers are what ends up in PlatformError's code, so renumbering changes what callers see.
enum class DecodingErrorCode : std::int64_t { typeMismatch = 0, keyNotFound = 1, dataCorrupted = 2 };

// The kind is part of the identity: display 5 and window 5 are different sources. The constructor
// is private, so new values come from display(), window() or fromJson(), each of which states the
// kind.
class CaptureSource {
public:
    enum class Kind : std::uint8_t { display = 0, window = 1 };

    static CaptureSource display(std::uint32_t displayID) { return CaptureSource(Kind::display, displayID); }
    static CaptureSource window(std::uint32_t windowID) { return CaptureSource(Kind::window, windowID); }

    Kind kind() const { return kind_; }
    std::uint32_t identifier() const { return id_; }
    bool isDisplay() const { return kind_ == Kind::display; }
    bool isWindow() const { return kind_ == Kind::window; }
    // Empty for the other kind, so a caller can test the kind and fetch the number in one step. A
    // number of 0 still counts as present.
    std::optional<std::uint32_t> displayID() const { return isDisplay() ? std::optional(id_) : std::nullopt; }
    std::optional<std::uint32_t> windowID() const { return isWindow() ? std::optional(id_) : std::nullopt; }

    friend bool operator==(const CaptureSource&, const CaptureSource&) = default;

    // {"display":{"_0":1}} or {"window":{"_0":4711}}
    nlohmann::json toJson() const;
    static Result<CaptureSource> fromJson(const nlohmann::json& json);

private:
    CaptureSource(Kind k, std::uint32_t id) : kind_(k), id_(id) {}
    Kind kind_;
    std::uint32_t id_;
};

std::ostream& operator<<(std::ostream& os, const CaptureSource& s);

// Both fields take part in equality, so the same process number with another bundle identifier is
// a different owner.
struct WindowOwnerIdentity {
    std::int32_t processID = 0;
    std::string bundleIdentifier;

    friend bool operator==(const WindowOwnerIdentity&, const WindowOwnerIdentity&) = default;
    nlohmann::json toJson() const;
    static Result<WindowOwnerIdentity> fromJson(const nlohmann::json& json);
};

// AppSettings keeps these in a map keyed by windowID, so there a window has at most one owner on
// record.
struct ManualWindowSelection {
    std::uint32_t windowID = 0;
    WindowOwnerIdentity owner;

    friend bool operator==(const ManualWindowSelection&, const ManualWindowSelection&) = default;
    nlohmann::json toJson() const;
    static Result<ManualWindowSelection> fromJson(const nlohmann::json& json);
};

// One shareable source as listed for the user. Its id is the source alone.
struct CaptureSourceInfo {
    // CaptureSource has no default constructor; without this initial value the struct could not be
    // default-constructed either.
    CaptureSource source = CaptureSource::display(0);
    std::string title;
    std::optional<std::string> subtitle;
    std::optional<WindowOwnerIdentity> windowOwner;

    // Two entries for one source with different titles share an id but are unequal under ==.
    const CaptureSource& id() const { return source; }
    friend bool operator==(const CaptureSourceInfo&, const CaptureSourceInfo&) = default;
};

namespace detail {
// Shifting the seed makes the order of combining count. Unsigned overflow simply wraps. With both
// inputs 0 the result is the constant, not 0.
inline std::size_t hashCombine(std::size_t seed, std::size_t v) {
    return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
}  // namespace detail

}  // namespace panecast

template <>
struct std::hash<panecast::CaptureSource> {
    std::size_t operator()(const panecast::CaptureSource& s) const noexcept {
        // The kind goes in as the seed, so equal numbers of different kinds tend to land apart.
        return panecast::detail::hashCombine(std::hash<int>()(static_cast<int>(s.kind())),
                                             std::hash<std::uint32_t>()(s.identifier()));
    }
};

template <>
struct std::hash<panecast::WindowOwnerIdentity> {
    std::size_t operator()(const panecast::WindowOwnerIdentity& o) const noexcept {
        return panecast::detail::hashCombine(std::hash<std::int32_t>()(o.processID),
                                             std::hash<std::string>()(o.bundleIdentifier));
    }
};

template <>
struct std::hash<panecast::ManualWindowSelection> {
    std::size_t operator()(const panecast::ManualWindowSelection& m) const noexcept {
        return panecast::detail::hashCombine(std::hash<std::uint32_t>()(m.windowID),
                                             std::hash<panecast::WindowOwnerIdentity>()(m.owner));
    }
};

template <>
struct std::hash<panecast::CaptureSourceInfo> {
    std::size_t operator()(const panecast::CaptureSourceInfo& i) const noexcept {
        std::size_t h = std::hash<panecast::CaptureSource>()(i.source);
        h = panecast::detail::hashCombine(h, std::hash<std::string>()(i.title));
        // A missing optional still mixes in a fixed number. Should a real string hash to the same
        // number, the cost is a collision, since == still tells the two apart.
        h = panecast::detail::hashCombine(h, i.subtitle ? std::hash<std::string>()(*i.subtitle) : 0x51);
        h = panecast::detail::hashCombine(
            h, i.windowOwner ? std::hash<panecast::WindowOwnerIdentity>()(*i.windowOwner) : 0x77);
        return h;
    }
};
