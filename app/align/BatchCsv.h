#pragma once

// The pairs of a batch: a CSV file with a header line naming the columns
// name, model and data, in any order, and optionally options of
// cloudreg-align without their dashes (trim, overlap, max-angle, ...), one
// pair a line; an empty field keeps the command line's setting. Fields may
// be quoted ("a, b" with "" for a quote). Paths are taken relative to the
// CSV's folder.

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace cloudreg::alignapp {

struct BatchPair {
    std::string name;   // a safe file name: the pair's folder in the batch's
    std::string model;  // the paths, the CSV's folder prepended unless absolute
    std::string data;
    // The option columns with a value on this line, in column order.
    std::vector<std::pair<std::string, std::string>> options;
    int line = 0;  // in the CSV, from 1
};

// "FILE line N: PROBLEM".
class BatchCsvError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The option columns a pair may have; each takes a value, the on-off ones
// (strict, no-separation, no-refine) yes/no, true/false or 1/0.
bool isBatchOptionColumn(const std::string& column);
bool isBatchSwitchColumn(const std::string& column);

// Throws BatchCsvError for a missing or repeated column, an unknown one, a
// line with another number of fields than the header, a missing or repeated
// name, a name that is not a safe file name, an empty path, or no pair.
// `file` names the CSV in the messages; `folder` is where paths start.
std::vector<BatchPair> parseBatchCsv(const std::string& text, const std::string& file, const std::string& folder);

// Reads `file` and parses it; an unreadable file is a BatchCsvError too.
std::vector<BatchPair> readBatchCsv(const std::string& file);

}  // namespace cloudreg::alignapp
