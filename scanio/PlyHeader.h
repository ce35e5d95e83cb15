#pragma once

// Two things the PLY reader does not do that users' files need: take a
// header line that is not a PLY keyword (some modelling programs write
// "Created by ..." without the "comment" in front, and other readers skip
// such lines), and say in so many words that a file ends early.

#include <string>

namespace cloudreg::scanio {

// A copy of a PLY file whose header has lines that are not PLY keywords,
// each made a comment, for the reader to read instead; removed when the
// object goes. path() is empty when the file needs no copy (or is no PLY
// with a complete header: the reader then says what is wrong).
class PlyWithoutStrayLines {
public:
    explicit PlyWithoutStrayLines(const std::string& path);
    ~PlyWithoutStrayLines();
    PlyWithoutStrayLines(const PlyWithoutStrayLines&) = delete;
    PlyWithoutStrayLines& operator=(const PlyWithoutStrayLines&) = delete;
    const std::string& path() const { return copy_; }

private:
    std::string copy_;
};

// The PLY reader's complaint about `path` in plainer words where it means
// the file ends early ("Error reading 'x' of 'vertex' number 2000",
// "Unexpected end of file"): which element of how many the header
// announces, and the line for an ASCII file. Any other complaint as it is.
std::string plyReadProblem(const std::string& path, const std::string& complaint);

}  // namespace cloudreg::scanio
