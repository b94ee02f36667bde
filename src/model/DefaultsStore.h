#pragma once
// A key-value store of string, integer, boolean and byte values under string keys; what the
// settings persist into. A read of a missing key, or of a value of another type, gives nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace panecast {

class DefaultsStore {
public:
    virtual ~DefaultsStore() = default;
    virtual std::optional<std::string> string(const std::string& key) const = 0;
    virtual std::optional<std::int64_t> integer(const std::string& key) const = 0;
    virtual std::optional<bool> boolean(const std::string& key) const = 0;
    virtual std::optional<std::vector<std::uint8_t>> data(const std::string& key) const = 0;

    // Each write is durable when it returns (where the store is persistent).
    virtual void setString(const std::string& key, const std::string& value) = 0;
    virtual void setInteger(const std::string& key, std::int64_t value) = 0;
    virtual void setBoolean(const std::string& key, bool value) = 0;
    virtual void setData(const std::string& key, const std::vector<std::uint8_t>& value) = 0;

    // The reader of the store found a value under `key` that it cannot decode (a hand edit, a
    // damaged file): a persistent store keeps what it holds aside before that value is written
    // over. Nothing by default.
    virtual void reportUnreadableValue(const std::string& key) { (void)key; }
};

// A store in memory, for tests and for runs where nothing can be saved.
class InMemoryDefaultsStore final : public DefaultsStore {
public:
    using Value = std::variant<std::string, std::int64_t, bool, std::vector<std::uint8_t>>;

    std::optional<std::string> string(const std::string& key) const override;
    std::optional<std::int64_t> integer(const std::string& key) const override;
    std::optional<bool> boolean(const std::string& key) const override;
    std::optional<std::vector<std::uint8_t>> data(const std::string& key) const override;
    void setString(const std::string& key, const std::string& value) override;
    void setInteger(const std::string& key, std::int64_t value) override;
    void setBoolean(const std::string& key, bool value) override;
    void setData(const std::string& key, const std::vector<std::uint8_t>& value) override;
    void reportUnreadableValue(const std::string& key) override { unreadable_.push_back(key); }

    // For tests: raw access and a count of writes per key.
    void setRaw(const std::string& key, Value value) { values_[key] = std::move(value); }
    std::optional<Value> raw(const std::string& key) const;
    int writeCount(const std::string& key) const;
    // Data under a key as text (JSON values are stored as UTF-8 bytes).
    std::optional<std::string> dataText(const std::string& key) const;
    // The keys reported unreadable, in order.
    const std::vector<std::string>& unreadableValues() const { return unreadable_; }

private:
    std::map<std::string, Value> values_;
    std::map<std::string, int> writes_;
    std::vector<std::string> unreadable_;
};

}  // namespace panecast
