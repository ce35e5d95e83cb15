#pragma once

// The text formats that Open3D reads without a word about what it skipped or
// filled with zeros (XYZ, PTS, ASCII PCD), checked first, and the small
// readings of words and lines the scan reader shares with them.

#include <cstddef>
#include <string>
#include <vector>

#include "scanio/ScanFile.h"

namespace cloudreg::scanio {

std::string lowercase(std::string text);

// "Unable to read scan 'PATH': REASON".
ScanFileError readError(const std::string& path, const std::string& reason);

// The first lines of a text header, for telling ASCII from binary and for the
// checks below; stops at `stopWord` (included) or after `maxLines`.
std::vector<std::string> headerLines(const std::string& path, const std::string& stopWord, size_t maxLines);

std::vector<std::string> wordsOf(const std::string& line);

// XYZ: Open3D keeps the lines that start with three numbers and skips the
// others silently; a skipped line that is not blank is refused here.
void checkXyzLines(const std::string& path);

// PTS: a count line, then one line per point. Open3D allocates the count and
// leaves the points it does not find undefined, so the count must match.
void checkPtsCount(const std::string& path);

// ASCII PCD: Open3D reads missing points and words that are no numbers as
// zeros, so the data lines are counted and their words checked here.
void checkAsciiPcdData(const std::string& path);

}  // namespace cloudreg::scanio
