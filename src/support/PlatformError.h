#pragma once
// Failures are values: a platform error carries a domain text and a signed code, the two things
// every failure log line shows, plus an optional human-readable message.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

namespace panecast {

struct PlatformError {
    std::string domain;
    std::int64_t code = 0;
    std::string message;

    friend bool operator==(const PlatformError& a, const PlatformError& b) {
        return a.domain == b.domain && a.code == b.code;
    }
};

inline std::ostream& operator<<(std::ostream& os, const PlatformError& e) {
    return os << e.domain << "(" << e.code << ")" << (e.message.empty() ? "" : ": ") << e.message;
}

// Either a value or a PlatformError.
template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(PlatformError error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const PlatformError& error() const { return std::get<1>(v_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }

private:
    std::variant<T, PlatformError> v_;
};

// The result of an operation that gives nothing but can fail.
class Status {
public:
    Status() = default;
    Status(PlatformError error) : error_(std::move(error)) {}
    static Status success() { return {}; }

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const PlatformError& error() const { return *error_; }

private:
    std::optional<PlatformError> error_;
};

}  // namespace panecast
