/*
 * Keeps settings in a map in memory, each value stored together with its type, and counts the
 * writes made to each key. A setter replaces whatever the key held, even a value of another type.
 * The typed getters share one helper, which gives nothing for a missing key or a different type.
 */
#include "model/DefaultsStore.h"

namespace panecast {

namespace {
template <class T>
std::optional<T> typed(const std::map<std::string, InMemoryDefaultsStore::Value>& values, const std::string& key) {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    // Nothing is converted: after setInteger(key, 1), boolean(key) is empty rather than true.
    if (auto* v = std::get_if<T>(&it->second)) return *v;
    return std::nullopt;
}
}  // namespace

std::optional<std::string> InMemoryDefaultsStore::string(const std::string& key) const {
    return typed<std::string>(values_, key);
}
std::optional<std::int64_t> InMemoryDefaultsStore::integer(const std::string& key) const {
    return typed<std::int64_t>(values_, key);
}
std::optional<bool> InMemoryDefaultsStore::boolean(const std::string& key) const { return typed<bool>(values_, key); }
std::optional<std::vector<std::uint8_t>> InMemoryDefaultsStore::data(const std::string& key) const {
    return typed<std::vector<std::uint8_t>>(values_, key);
}

void InMemoryDefaultsStore::setString(const std::string& key, const std::string& value) {
    values_[key] = value;
    // A new count starts at 0, so the first write makes it 1. Writing an unchanged value counts as
    // well.
    ++writes_[key];
}
void InMemoryDefaultsStore::setInteger(const std::string& key, std::int64_t value) {
    values_[key] = value;
    ++writes_[key];
}
void InMemoryDefaultsStore::setBoolean(const std::string& key, bool value) {
    values_[key] = value;
    ++writes_[key];
}
void InMemoryDefaultsStore::setData(const std::string& key, const std::vector<std::uint8_t>& value) {
    values_[key] = value;
    ++writes_[key];
}

std::optional<InMemoryDefaultsStore::Value> InMemoryDefaultsStore::raw(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

int InMemoryDefaultsStore::writeCount(const std::string& key) const {
    auto it = writes_.find(key);
    return it == writes_.end() ? 0 : it->second;
}

// Copies the bytes as they are, without checking the encoding. Empty data gives an empty string,
// not nullopt.
std::optional<std::string> InMemoryDefaultsStore::dataText(const std::string& key) const {
    auto bytes = data(key);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace panecast
