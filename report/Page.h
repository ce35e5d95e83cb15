#pragma once

// A report page: the page template with what it shows, one JSON object whose
// "kind" names the page's script ("alignment"), written into it. The page
// has no other input and makes no request: it opens from a file with no
// network.

#include <cstdint>
#include <string>
#include <vector>

namespace cloudreg::report {

// False in a build without the page template; pageHtml refuses then.
bool hasPageTemplate();

// What a program says when it has no template, naming the option asked for.
std::string missingTemplateText();

// The whole page: `pageJson` (a JSON object, as text) in its data element
// and `title` as its title. Throws std::runtime_error without a template.
std::string pageHtml(const std::string& title, const std::string& pageJson);

// `values` as float32, little-endian, base64-encoded: how the page takes
// long lists of numbers (its script's decodeFloats), a third of the size of
// JSON numbers and read at once.
std::string base64Floats(const std::vector<float>& values);

// `bytes` base64-encoded, for lists packed otherwise (the script's
// decodeBytes).
std::string base64Bytes(const std::vector<uint8_t>& bytes);

}  // namespace cloudreg::report
