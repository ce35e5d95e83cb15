/*
 * Reads a JSON text into a tree of JsonValue by recursive descent, then answers lookups in that
 * tree. JsonValue::parse runs a JsonParser over the whole text; parseValue calls itself for
 * members and items, and all the parsing methods advance one shared position. Malformed text
 * throws from wherever it is met, so a caller gets a whole tree or none. The lookups do not throw
 * for a missing key or another kind: they give a Null value or an empty optional.
 */
#include "merge/JsonRead.h"

#include <cstdlib>
#include <stdexcept>

namespace cloudreg::merge {

// Each parsing method starts at at_ and leaves it just past what it read. Space after a value is
// left for the caller to skip.
class JsonParser {
public:
    explicit JsonParser(const std::string& text) : text_(text) {}

    JsonValue document() {
        JsonValue value = parseValue();
        // Only space may follow the value: "{} x" fails at character 3, counted from 0.
        skipSpace();
        if (at_ != text_.size()) fail("text after the value");
        return value;
    }

private:
    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error("malformed JSON at character " + std::to_string(at_) + ": " + what);
    }
    void skipSpace() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
            ++at_;
    }
    // Moves on only for a full match. Near the end of the text compare sees fewer characters and
    // simply differs.
    bool take(const char* word) {
        const std::string w(word);
        if (text_.compare(at_, w.size(), w) != 0) return false;
        at_ += w.size();
        return true;
    }
    // Called with at_ on the opening quote; returns with it past the closing one.
    std::string parseText() {
        ++at_;  // the opening quote
        std::string out;
        while (at_ < text_.size() && text_[at_] != '"') {
            char c = text_[at_++];
            if (c == '\\') {
                if (at_ >= text_.size()) fail("cut-off escape");
                c = text_[at_++];
                switch (c) {
                    case 'n':
                        out += '\n';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    case 'r':
                        out += '\r';
                        break;
                    case 'b':
                        out += '\b';
                        break;
                    case 'f':
                        out += '\f';
                        break;
                    case 'u': {
                        if (at_ + 4 > text_.size()) fail("cut-off escape");
                        const unsigned long code = std::strtoul(text_.substr(at_, 4).c_str(), nullptr, 16);
                        at_ += 4;
                        // Only what the reports escape: control characters.
                        out += code < 0x80 ? static_cast<char>(code) : '?';
                        break;
                    }
                    // The quote, backslash and slash stand for themselves.
                    default:
                        out += c;
                }
            } else {
                out += c;
            }
        }
        // The loop ends at a closing quote or at the end of the text; only the quote leaves at_
        // inside it.
        if (at_ >= text_.size()) fail("unterminated string");
        ++at_;
        return out;
    }
    JsonValue parseValue() {
        skipSpace();
        if (at_ >= text_.size()) fail("no value");
        JsonValue value;
        const char c = text_[at_];
        if (c == '{') {
            value.kind_ = JsonValue::Kind::Object;
            ++at_;
            skipSpace();
            // The empty object is settled here because the loop below insists on a key, which also
            // makes it refuse a comma before the closing brace.
            if (at_ < text_.size() && text_[at_] == '}') {
                ++at_;
                return value;
            }
            while (true) {
                skipSpace();
                if (at_ >= text_.size() || text_[at_] != '"') fail("a key expected");
                std::string key = parseText();
                skipSpace();
                if (at_ >= text_.size() || text_[at_] != ':') fail("':' expected");
                ++at_;
                // A repeated key keeps its last value.
                value.members_[key] = parseValue();
                skipSpace();
                if (at_ < text_.size() && text_[at_] == ',') {
                    ++at_;
                    continue;
                }
                if (at_ < text_.size() && text_[at_] == '}') {
                    ++at_;
                    return value;
                }
                fail("',' or '}' expected");
            }
        }
        if (c == '[') {
            value.kind_ = JsonValue::Kind::Array;
            ++at_;
            skipSpace();
            if (at_ < text_.size() && text_[at_] == ']') {
                ++at_;
                return value;
            }
            while (true) {
                // After a comma another value must follow: in "[1,]" this call meets the bracket
                // and fails.
                value.items_.push_back(parseValue());
                skipSpace();
                if (at_ < text_.size() && text_[at_] == ',') {
                    ++at_;
                    continue;
                }
                if (at_ < text_.size() && text_[at_] == ']') {
                    ++at_;
                    return value;
                }
                fail("',' or ']' expected");
            }
        }
        if (c == '"') {
            value.kind_ = JsonValue::Kind::Text;
            value.text_ = parseText();
            return value;
        }
        if (take("true") || take("false")) {
            value.kind_ = JsonValue::Kind::Boolean;
            // at_ is now past the word, so the last two letters tell them apart: "ue" for true,
            // "se" for false.
            value.boolean_ = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
            return value;
        }
        // A new JsonValue is Null already.
        if (take("null")) return value;
        const char* start = text_.c_str() + at_;
        char* end = nullptr;
        const double number = std::strtod(start, &end);
        // strtod leaves `end` at `start` when it finds no number, which also catches any character
        // that begins no value.
        if (end == start) fail("a value expected");
        at_ += static_cast<size_t>(end - start);
        value.kind_ = JsonValue::Kind::Number;
        value.number_ = number;
        return value;
    }

    // Not a copy: the text must outlive the parser, as it does within JsonValue::parse.
    const std::string& text_;
    size_t at_ = 0;
};

JsonValue JsonValue::parse(const std::string& text) { return JsonParser(text).document(); }

const JsonValue& JsonValue::operator[](const std::string& key) const {
    // One shared Null value, so the reference stays valid and lookups can be chained. A value that
    // is not an object has no members and ends here too.
    static const JsonValue none;
    const auto found = members_.find(key);
    return found == members_.end() ? none : found->second;
}

// Empty for any other kind, so a caller can tell a missing number from 0.
std::optional<double> JsonValue::number() const {
    return kind_ == Kind::Number ? std::optional<double>(number_) : std::nullopt;
}

std::optional<bool> JsonValue::boolean() const {
    return kind_ == Kind::Boolean ? std::optional<bool>(boolean_) : std::nullopt;
}

}  // namespace cloudreg::merge
