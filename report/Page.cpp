/*
 * Fills the HTML template compiled into the build with a title and a JSON text, each made fit for
 * the place it goes to, and encodes binary arrays as base64 so that they can travel inside that
 * JSON. The page builders call the encoders while assembling their scene and pageHtml last. A
 * build with an empty template can only report that it has none.
 */
#include "report/Page.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "report/PageTemplate.h"

namespace cloudreg::report {

namespace {

constexpr const char* kTitleMarker = "@CLOUDREG_PAGE_TITLE@";
constexpr const char* kDataMarker = "@CLOUDREG_PAGE_DATA@";

// Replaces the first occurrence only. A missing marker throws, since the page would otherwise come
// out without its title or data.
std::string replacedOnce(std::string text, const std::string& marker, const std::string& by) {
    const size_t at = text.find(marker);
    if (at == std::string::npos) {
        throw std::runtime_error("the page template has no " + marker);
    }
    return text.replace(at, marker.size(), by);
}

// One pass over the input, so the & of an entity just written is not escaped again.
std::string htmlEscaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Inside <script> only "</script" (or "<!--") could end or upset the
// element; '<' appears in JSON only within strings, where \u003c is the same
// character.
std::string scriptSafe(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (const char c : json) {
        if (c == '<') {
            out += "\\u003c";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// The size decides, not the pointer: a build without a page still defines the template, as an
// empty text.
bool hasPageTemplate() { return kPageTemplateSize > 0; }

std::string missingTemplateText() {
    return "this build has no page template for --report: node and the packages of report/web were missing when it "
           "was configured (scripts/install-deps installs them; then configure and build again)";
}

std::string pageHtml(const std::string& title, const std::string& pageJson) {
    if (!hasPageTemplate()) {
        throw std::runtime_error(missingTemplateText());
    }
    // The data goes in last, so that nothing in it is taken for a marker.
    const std::string page =
        replacedOnce(std::string(kPageTemplate, kPageTemplateSize), kTitleMarker, htmlEscaped(title));
    return replacedOnce(page, kDataMarker, scriptSafe(pageJson));
}

std::string base64Floats(const std::vector<float>& values) {
    std::vector<uint8_t> bytes;
    bytes.reserve(4 * values.size());
    for (const float value : values) {
        uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        // Shifting the bits out puts the low byte first whatever the machine's byte order. 1.0f
        // has the bits 0x3F800000, giving the bytes 00 00 80 3F and the text AACAPw==.
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(bits >> shift));
    }
    return base64Bytes(bytes);
}

std::string base64Bytes(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Three bytes make four digits and a partial group counts as whole: 4 bytes reserve (4 + 2) /
    // 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t left = bytes.size() - i;
        // Bytes past the end count as zero bits and are never read; `left` also decides the
        // padding below, two = signs for one byte left and one for two.
        const uint32_t group = (uint32_t{bytes[i]} << 16) | (left > 1 ? uint32_t{bytes[i + 1]} << 8 : 0u) |
                               (left > 2 ? uint32_t{bytes[i + 2]} : 0u);
        out += kDigits[(group >> 18) & 63];
        out += kDigits[(group >> 12) & 63];
        out += left > 1 ? kDigits[(group >> 6) & 63] : '=';
        out += left > 2 ? kDigits[group & 63] : '=';
    }
    return out;
}

}  // namespace cloudreg::report
