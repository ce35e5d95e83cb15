#pragma once

// Enough of a JSON reader for what the merge takes back from a pair's
// report (cloudreg-align --json): objects, arrays, numbers, strings, true,
// false and null, looked up by key.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cloudreg::merge {

class JsonValue {
public:
    enum class Kind { Null, Boolean, Number, Text, Array, Object };

    // Throws std::runtime_error for text that is not one JSON value.
    static JsonValue parse(const std::string& text);

    Kind kind() const { return kind_; }
    // The member `key` of an object; null (a Null value) when absent.
    const JsonValue& operator[](const std::string& key) const;
    const std::vector<JsonValue>& items() const { return items_; }
    std::optional<double> number() const;
    std::optional<bool> boolean() const;
    std::string text() const { return kind_ == Kind::Text ? text_ : std::string(); }

private:
    friend class JsonParser;
    Kind kind_ = Kind::Null;
    double number_ = 0.0;
    bool boolean_ = false;
    std::string text_;
    std::vector<JsonValue> items_;
    std::map<std::string, JsonValue> members_;
};

}  // namespace cloudreg::merge
