#pragma once

// Just enough JSON for the program's report: nested objects and arrays of
// numbers and strings, written in order, numbers with the fewest digits that
// read back as the same double (a value that is not finite becomes null,
// which JSON can hold).

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace cloudreg::alignapp {

class JsonWriter {
public:
    JsonWriter& beginObject(const char* key = nullptr);
    JsonWriter& endObject();
    JsonWriter& beginArray(const char* key = nullptr);
    JsonWriter& endArray();
    JsonWriter& number(const char* key, double value);
    JsonWriter& integer(const char* key, long long value);
    JsonWriter& boolean(const char* key, bool value);
    JsonWriter& text(const char* key, const std::string& value);
    JsonWriter& null(const char* key);
    // The number, or null when there is none.
    JsonWriter& optionalNumber(const char* key, const std::optional<double>& value);
    JsonWriter& numbers(const char* key, const double* values, size_t count);
    std::string str() const { return out_.str() + "\n"; }

private:
    void key(const char* name);
    JsonWriter& close(char bracket);
    std::ostringstream out_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
};

}  // namespace cloudreg::alignapp
