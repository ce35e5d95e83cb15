#include "app/align/JsonWriter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace cloudreg::alignapp {

namespace {

// The length of the well-formed UTF-8 sequence at `at`, 0 when the bytes
// there are not one (a stray continuation byte, an overlong form, a
// surrogate, beyond U+10FFFF, cut short).
size_t utf8Length(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

// A JSON string of `value`. A file name need not be UTF-8, which JSON must
// be: each byte that is not part of a well-formed sequence becomes U+FFFD,
// the replacement character, so the report stays readable everywhere and
// the name recognisable.
std::string quoted(const std::string& value) {
    std::string out = "\"";
    for (size_t at = 0; at < value.size(); ++at) {
        const char c = value[at];
        if (static_cast<unsigned char>(c) >= 0x80) {
            const size_t length = utf8Length(value, at);
            if (length == 0) {
                out += "\\ufffd";
            } else {
                out.append(value, at, length);
                at += length - 1;
            }
        } else if (c == '"' || c == '\\') {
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
