#include "pointfile/PointFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

namespace cloudreg {

namespace {

// A header may announce any count; memory for the points is only committed as
// they are actually read, so a lying count cannot exhaust memory up front.
constexpr int32_t kInitialReserve = 1 << 16;

const char* const kAxisNames[3] = {"x", "y", "z"};

// White space as the C locale has it; every number ends at one of these.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The words of a line: its runs of characters other than white space, or,
// when `commas` is set, other than white space, commas and semicolons.
std::vector<std::string> wordsOf(const std::string& line, bool commas = false) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : line) {
        if (isBlank(c) || (commas && (c == ',' || c == ';'))) {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A whole number: an optional sign and digits, nothing else.
bool isWholeNumber(const std::string& word) {
    size_t i = (!word.empty() && (word[0] == '+' || word[0] == '-')) ? 1 : 0;
    if (i == word.size()) return false;
    for (; i < word.size(); ++i) {
        if (!isDigit(word[i])) return false;
    }
    return true;
}

// A decimal number as the stream reads one: an optional sign, digits with at
// most one point and at least one digit, an optional exponent with digits.
// "nan", "inf" and hexadecimal text are not numbers here, as for the stream.
bool isNumber(const std::string& word) {
    size_t i = 0;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
    size_t digits = 0;
    while (i < word.size() && isDigit(word[i])) ++i, ++digits;
    if (i < word.size() && word[i] == '.') {
        ++i;
        while (i < word.size() && isDigit(word[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
        ++i;
        if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
        size_t exponent = 0;
        while (i < word.size() && isDigit(word[i])) ++i, ++exponent;
        if (exponent == 0) return false;
    }
    return i == word.size();
}

bool allNumbers(const std::vector<std::string>& words) {
    for (const std::string& word : words) {
        if (!isNumber(word)) return false;
    }
    return !words.empty();
}

// What a first line that is no count looks like, in words that tell the user
// what to change: the common layouts without a count line are "x y z" and
// "x,y,z" on every line.
std::string describeFirstLine(const std::string& line) {
    const std::vector<std::string> words = wordsOf(line);
    if (allNumbers(words)) {
        if (words.size() == 1) {
            return "the point count " + words[0] + " is not a whole number";
        }
        return "the first line must be the number of points; this file starts with a line of " +
               std::to_string(words.size()) + " numbers";
    }
    const std::vector<std::string> separated = wordsOf(line, true);
    if (separated.size() > 1 && allNumbers(separated)) {
        return "the first line must be the number of points; this file starts with a line of " +
               std::to_string(separated.size()) + " comma-separated numbers";
    }
    return "the point count is missing or not a number";
}

// Reads one coordinate word as the stream reads a float: the decimal text is
// rounded once, straight to single precision.
std::string readCoordinate(const std::string& word, int32_t pointIndex, int axis, float& value) {
    const std::string where = "coordinate " + std::string(kAxisNames[axis]) + " of point " +
                              std::to_string(static_cast<int64_t>(pointIndex) + 1);
    if (!isNumber(word)) {
        return where + " is not a number";
    }
    value = std::strtof(word.c_str(), nullptr);
    if (std::isinf(value)) {
        return where + " is not finite (beyond the range of a float)";
    }
    return std::string();
}

// The lines that held the points: whether they all hold the same number of
// values, and which.
struct LineShape {
    int64_t lines = 0;
    size_t valuesPerLine = 0;
    bool consistent = true;

    void add(size_t values) {
        if (lines == 0) {
            valuesPerLine = values;
        } else if (values != valuesPerLine) {
            consistent = false;
        }
        ++lines;
    }
    // Lines of another number of values than three, on every line: four
    // values (x y z and an intensity) or two would be read as points made
    // of the pieces of several lines.
    bool wrong() const { return lines >= 2 && consistent && valuesPerLine != 3; }
    std::string problem() const {
        return "its lines hold " + std::to_string(valuesPerLine) +
               " values each, where a point is one line of x y z (3 values)";
    }
};

}  // namespace

std::string readPoints(std::istream& in, PointCloud& cloud) {
    cloud = PointCloud();
    std::string line;
    std::vector<std::string> words;
    // The count: the first word of the first line that is not blank.
    while (words.empty()) {
        if (!std::getline(in, line)) {
            return "the point count is missing or not a number";
        }
        words = wordsOf(line);
    }
    if (!isWholeNumber(words[0])) {
        return describeFirstLine(line);
    }
    // Saturated: a count beyond 32 bits is reported as such.
    errno = 0;
    const long long announced = std::strtoll(words[0].c_str(), nullptr, 10);
    if (errno == ERANGE || announced > std::numeric_limits<int32_t>::max() ||
        announced < std::numeric_limits<int32_t>::min()) {
        return "the point count is too large for a 32-bit count";
    }
    const int32_t count = static_cast<int32_t>(announced);
    if (count < 0) {
        return "negative point count " + std::to_string(count);
    }
    if (count == 0) {
        return "it holds no points";
    }
    // A count line may carry points after it (the whole cloud on one line),
    // but a first line of, say, three numbers is a point, not a count.
    if (words.size() > 1 && allNumbers(words) && (words.size() - 1) % 3 != 0) {
        return "the first line must be the number of points; this file starts with a line of " +
               std::to_string(words.size()) + " numbers";
    }

    cloud.points.reserve(static_cast<size_t>(std::min(count, kInitialReserve)));
    LineShape shape;
    size_t next = 1;  // the next word of `words` to read
    float xyz[3] = {0.0f, 0.0f, 0.0f};
    int axis = 0;
    while (static_cast<int32_t>(cloud.points.size()) < count) {
        if (next == words.size()) {
            if (!std::getline(in, line)) {
                const int32_t held = static_cast<int32_t>(cloud.points.size());
                cloud.points.clear();
                if (shape.wrong()) {
                    return shape.problem();
                }
                return "it announces " + std::to_string(count) + " points but holds only " + std::to_string(held);
            }
            words = wordsOf(line);
            next = 0;
            if (!words.empty()) {
                shape.add(words.size());
            }
            continue;
        }
        const std::string problem =
            readCoordinate(words[next++], static_cast<int32_t>(cloud.points.size()), axis, xyz[axis]);
        if (!problem.empty()) {
            cloud.points.clear();
            return problem;
        }
        if (++axis == 3) {
            cloud.points.push_back(Point3{xyz[0], xyz[1], xyz[2]});
            axis = 0;
        }
    }
    if (shape.wrong()) {
        cloud.points.clear();
        return shape.problem();
    }
    // Whatever follows the announced points is not read.
    cloud.count = count;
    return std::string();
}

PointCloud loadPointFile(const std::string& fileName) {
    // A pipe or a device may never end, or never open (a pipe waits for a
    // writer); a folder is left to the stream, which cannot read it.
    struct stat status {};
    if (::stat(fileName.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        throw PointFileError("Unable to open point file '" + fileName + "': it is not a regular file");
    }
    std::ifstream in(fileName);
    if (in.is_open()) {
        PointCloud cloud;
        const std::string problem = readPoints(in, cloud);
        // A folder opens like a file, but reading it fails (as does reading a
        // file from a failing device): the stream then says so with its bad
        // bit, and "not a number" would be the wrong reason to give.
        if (!in.bad()) {
            if (!problem.empty()) {
                throw invalidPointFile(fileName, problem);
            }
            return cloud;
        }
    }
    throw PointFileError("Unable to open point file '" + fileName + "'");
}

PointFileError invalidPointFile(const std::string& fileName, const std::string& problem) {
    return PointFileError("Invalid point file '" + fileName + "': " + problem);
}

}  // namespace cloudreg
