/*
 * Reads a PLY header as plain lines and puts it to two uses. The constructor of
 * PlyWithoutStrayLines writes a temporary copy with unknown header lines turned into comments, and
 * the destructor deletes it; plyReadProblem rewords a reader's complaint with the counts the
 * header announces. Both go through readHeader, which leaves the stream just after a complete
 * header, so they can carry on with the data. Where the header is of no help, there is no copy and
 * the complaint stays as it is.
 */
#include "scanio/PlyHeader.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace cloudreg::scanio {

namespace {

// A header longer than this is no header.
constexpr size_t kMostHeaderLines = 100000;

struct Element {
    std::string name;
    unsigned long long count = 0;
};

struct Header {
    std::vector<std::string> lines;  // as in the file, line ends included
    bool complete = false;           // up to end_header
    bool ascii = false;
    bool stray = false;  // a line that is no PLY keyword
    std::vector<Element> elements;
};

std::string firstWord(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    return word;
}

Header readHeader(std::istream& in) {
    Header header;
    std::string line;
    while (header.lines.size() < kMostHeaderLines && std::getline(in, line)) {
        // getline meets the end of the file only on a last line without a newline; adding none
        // there keeps the line as the file has it.
        const bool ended = !in.eof();
        header.lines.push_back(line + (ended ? "\n" : ""));
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (header.lines.size() == 1) {
            // Not a PLY at all: complete stays false, which makes both callers give up.
            if (word != "ply") return header;
            continue;
        }
        if (word == "end_header") {
            header.complete = true;
            return header;
        }
        if (word == "format") {
            std::string kind;
            words >> kind;
            header.ascii = kind == "ascii";
        } else if (word == "element") {
            Element element;
            // A count that is no number leaves 0 here, so the element adds no data lines.
            words >> element.name >> element.count;
            header.elements.push_back(element);
        } else if (!word.empty() && word != "comment" && word != "obj_info" && word != "property") {
            header.stray = true;
        }
    }
    return header;
}

std::string plural(unsigned long long count, const std::string& name) {
    if (count == 1) return "1 " + name;
    return std::to_string(count) + " " + (name == "vertex" ? std::string("vertices") : name + "s");
}

}  // namespace

PlyWithoutStrayLines::PlyWithoutStrayLines(const std::string& path) {
    if (path.empty()) return;
    std::ifstream in(path, std::ios::binary);
    const Header header = readHeader(in);
    if (!header.complete || !header.stray) return;
    const char* folder = std::getenv("TMPDIR");
    // mkstemps replaces the six X and is told the length of what follows them, 4 for ".ply". The
    // ending must stay, as Open3D picks its reader by it.
    std::string name = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/cloudreg-ply-XXXXXX.ply";
    const int descriptor = ::mkstemps(name.data(), 4);
    if (descriptor < 0) return;  // read as it is: the reader names the line
    ::close(descriptor);
    // The descriptor served only to create the file under a unique name; the stream opens it again
    // by that name.
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    for (size_t i = 0; i < header.lines.size(); ++i) {
        const std::string word = firstWord(header.lines[i]);
        const bool keyword = i == 0 || word.empty() || word == "format" || word == "element" || word == "property" ||
                             word == "comment" || word == "obj_info" || word == "end_header";
        // A prefix keeps the number of lines, so line numbers hold for the original too: "Created
        // by X" becomes "comment Created by X".
        out << (keyword ? "" : "comment ") << header.lines[i];
    }
    // The data follows byte for byte, binary included.
    out << in.rdbuf();
    out.close();
    // Checked after close, so that a failed last flush counts too; copy_ then stays empty.
    if (!out) {
        std::remove(name.c_str());
        return;
    }
    copy_ = name;
}

PlyWithoutStrayLines::~PlyWithoutStrayLines() {
    if (!copy_.empty()) std::remove(copy_.c_str());
}

std::string plyReadProblem(const std::string& path, const std::string& complaint) {
    std::ifstream in(path, std::ios::binary);
    const Header header = readHeader(in);
    if (!header.complete || header.elements.empty()) return complaint;
    // "Error reading 'PROPERTY' of 'ELEMENT' number N", N counted from 0.
    const std::string prefix = "Error reading '";
    if (complaint.compare(0, prefix.size(), prefix) == 0) {
        const size_t of = complaint.find("' of '");
        const size_t number = complaint.find("' number ");
        if (of == std::string::npos || number == std::string::npos || number < of) return complaint;
        const std::string property = complaint.substr(prefix.size(), of - prefix.size());
        // The marker "' of '" is 6 characters long and "' number " is 9, hence the offsets here
        // and below.
        const std::string element = complaint.substr(of + 6, number - of - 6);
        const unsigned long long index = std::strtoull(complaint.c_str() + number + 9, nullptr, 10);
        unsigned long long announced = 0;
        unsigned long long before = 0;  // data lines of the elements before it
        for (const Element& e : header.elements) {
            if (e.name == element) {
                announced = e.count;
                break;
            }
            before += e.count;
        }
        const std::string which = element + " " + std::to_string(index + 1) + " of the " + plural(announced, element) +
                                  " the header announces";
        if (!header.ascii) {
            return "the file ends early (truncated?): it breaks off in " + which + ", reading its '" + property + "'";
        }
        const unsigned long long line = header.lines.size() + before + index + 1;
        return "line " + std::to_string(line) + " (" + which +
               ") ends early or holds a word that is not a number "
               "where its '" +
               property + "' should be";
    }
    if (complaint == "Unexpected end of file" && header.ascii) {
        unsigned long long announced = 0;
        for (const Element& e : header.elements) announced += e.count;
        unsigned long long lines = 0;
        std::string line;
        // The stream stands after end_header, so this counts data lines only; blank ones are left
        // out.
        while (std::getline(in, line)) {
            if (!firstWord(line).empty()) ++lines;
        }
        return "the file ends early (truncated?): its header announces " + std::to_string(announced) + " data lines (" +
               plural(header.elements.front().count, header.elements.front().name) +
               (header.elements.size() > 1 ? " and more" : "") + "), the file holds " + std::to_string(lines) +
               " after its header";
    }
    return complaint;
}

}  // namespace cloudreg::scanio
