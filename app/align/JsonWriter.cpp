#include "app/align/JsonWriter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace cloudreg::alignapp {

namespace {

std::string quoted(const std::string& value) {
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string numberText(double value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    // The fewest digits that read back as the very double: 0.1, not
    // 0.10000000000000001.
    char text[32];
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}

}  // namespace

void JsonWriter::key(const char* name) {
    if (!first_.empty()) {
        if (!first_.back()) {
            out_ << ",";
        }
        first_.back() = false;
        out_ << "\n" << std::string(2 * first_.size(), ' ');
    }
    if (name != nullptr) {
        out_ << quoted(name) << ": ";
    }
}

JsonWriter& JsonWriter::beginObject(const char* name) {
    key(name);
    out_ << "{";
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) {
        out_ << "\n" << std::string(2 * first_.size(), ' ');
    }
    out_ << bracket;
    return *this;
}

JsonWriter& JsonWriter::endObject() { return close('}'); }

JsonWriter& JsonWriter::beginArray(const char* name) {
    key(name);
    out_ << "[";
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::endArray() { return close(']'); }

JsonWriter& JsonWriter::number(const char* name, double value) {
    key(name);
    out_ << numberText(value);
    return *this;
}

JsonWriter& JsonWriter::integer(const char* name, long long value) {
    key(name);
    out_ << value;
    return *this;
}

JsonWriter& JsonWriter::boolean(const char* name, bool value) {
    key(name);
    out_ << (value ? "true" : "false");
    return *this;
}

JsonWriter& JsonWriter::text(const char* name, const std::string& value) {
    key(name);
    out_ << quoted(value);
    return *this;
}

JsonWriter& JsonWriter::optionalNumber(const char* name, const std::optional<double>& value) {
    return value ? number(name, *value) : null(name);
}

JsonWriter& JsonWriter::null(const char* name) {
    key(name);
    out_ << "null";
    return *this;
}

JsonWriter& JsonWriter::numbers(const char* name, const double* values, size_t count) {
    key(name);
    out_ << "[";
    for (size_t i = 0; i < count; ++i) {
        out_ << (i > 0 ? ", " : "") << numberText(values[i]);
    }
    out_ << "]";
    return *this;
}

}  // namespace cloudreg::alignapp
