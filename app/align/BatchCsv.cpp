/*
 * Turns the text of a batch CSV into a list of pairs, or throws a BatchCsvError at the first thing
 * wrong. The reader loads the whole file and passes it on with the file's own folder; the parser
 * takes the first line that is not blank as the header, settles the columns, then checks and
 * converts the lines after it. Header and data lines share one splitter and one running line
 * counter, which has to move before a line is examined for the messages to name the right one.
 * Option values stay text throughout.
 */
#include "app/align/BatchCsv.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace cloudreg::alignapp {

namespace {

// Outputs are named by the batch, and the threads, the time limit and the
// grid cache are the batch's own: those stay on the command line. The
// search's time limit is a pair's: one that may not overlap is cut short.
const char* const kValueColumns[] = {
    "points",
    "model-points",
    "mesh-points",
    "seed",
    "data-scale",
    "tolerance",
    "trim",
    "overlap",
    "max-angle",
    "translation-range",
    "grid-size",
    "config",
    "search",
    "separation-angle",
    "separation-time",
    "separation-cubes",
    "refine-points",
    "search-time-limit",
};
const char* const kSwitchColumns[] = {"strict", "no-separation", "no-refine"};

bool listed(const char* const* begin, const char* const* end, const std::string& column) {
    return std::any_of(begin, end, [&](const char* name) { return column == name; });
}

// The fields of one line; quotes keep commas, "" is a quote.
std::vector<std::string> splitFields(const std::string& line, bool& badQuote) {
    // Starting from one empty field, a line with n separating commas gives n + 1 fields: a,,b
    // gives three with the middle one empty, and a trailing comma adds an empty last one.
    std::vector<std::string> fields(1);
    bool quoted = false;
    badQuote = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // The doubled quote has to be tested before the closing one, or the first of the two
            // would end the field. "a ""b""" is read as a "b".
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == ',') {
            fields.emplace_back();
        } else if (c == '"' && fields.back().empty()) {
            // A quote opens quoting only while its field is still empty; in 5" it is an ordinary
            // character. Blanks count as content here, because trimming happens after the split.
            quoted = true;
        } else {
            fields.back() += c;
        }
    }
    // Lines are cut apart before they get here, so a quoted field cannot run on into the next
    // line: one still open at the end is an error.
    badQuote = quoted;
    // Quoted fields are trimmed too. A field of nothing but blanks becomes empty, which the parser
    // treats as no value.
    for (std::string& field : fields) {
        const size_t first = field.find_first_not_of(" \t");
        const size_t last = field.find_last_not_of(" \t");
        field = first == std::string::npos ? std::string() : field.substr(first, last - first + 1);
    }
    return fields;
}

// A folder name on every system: letters, digits, '.', '-', '_', not
// starting with '.' or '-', and not one of the batch's own files.
std::string nameProblem(const std::string& name) {
    if (name.empty()) {
        return "the name is empty";
    }
    if (name.size() > 200) {
        return "the name '" + name.substr(0, 40) + "...' is longer than 200 characters";
    }
    // Spelled-out ranges do not depend on the locale and refuse every byte outside ASCII. Path
    // separators fail here as well, and "." and ".." fail on their first character, so a name
    // cannot lead into another folder.
    const bool safe = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
    if (!safe || name[0] == '.' || name[0] == '-') {
        return "the name '" + name +
               "' is not a safe file name (letters, digits, '.', '-' and '_', not starting with '.' or '-')";
    }
    if (name == "summary.csv" || name == "summary.json") {
        return "the name '" + name + "' is the batch's own file";
    }
    return {};
}

}  // namespace

bool isBatchOptionColumn(const std::string& column) {
    // The switches are option columns too: a caller that must tell the two kinds apart has to ask
    // isBatchSwitchColumn.
    return listed(std::begin(kValueColumns), std::end(kValueColumns), column) || isBatchSwitchColumn(column);
}

bool isBatchSwitchColumn(const std::string& column) {
    return listed(std::begin(kSwitchColumns), std::end(kSwitchColumns), column);
}

std::vector<BatchPair> parseBatchCsv(const std::string& text, const std::string& file, const std::string& folder) {
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    // Does not return: the code after a call relies on the condition it refused being gone. It
    // reads the counter by reference, so it names the line being handled at that moment.
    const auto refuse = [&](const std::string& problem) {
        throw BatchCsvError(file + " line " + std::to_string(number) + ": " + problem);
    };
    const auto fieldsOf = [&](const std::string& raw) {
        std::string content = raw;
        // getline leaves the '\r' of a CRLF ending in place. Trimming takes only spaces and tabs,
        // so it would otherwise stay in the last field.
        if (!content.empty() && content.back() == '\r') content.pop_back();
        bool badQuote = false;
        std::vector<std::string> fields = splitFields(content, badQuote);
        if (badQuote) refuse("a quote is not closed");
        return fields;
    };

    std::vector<std::string> header;
    // Blank lines are skipped but counted. A line that is not blank gives at least one field, so
    // the loop ends at the first such line.
    while (header.empty() && std::getline(lines, line)) {
        ++number;
        if (line.find_first_not_of(" \t\r") != std::string::npos) header = fieldsOf(line);
    }
    if (header.empty()) {
        throw BatchCsvError(file + ": no header line (name,model,data and option columns)");
    }
    // -1 stands for not found. The check for the three needed columns below refuses the file while
    // one is missing, which is what makes the later casts to size_t valid.
    int nameColumn = -1, modelColumn = -1, dataColumn = -1;
    std::set<std::string> seen;
    for (size_t c = 0; c < header.size(); ++c) {
        const std::string& column = header[c];
        // An empty column name, as a trailing comma in the header gives, gets past this test once
        // and is then refused as unknown.
        if (!seen.insert(column).second) refuse("the column '" + column + "' is given twice");
        if (column == "name") {
            nameColumn = static_cast<int>(c);
        } else if (column == "model") {
            modelColumn = static_cast<int>(c);
        } else if (column == "data") {
            dataColumn = static_cast<int>(c);
        } else if (!isBatchOptionColumn(column)) {
            refuse("unknown column '" + column +
                   "' (name, model, data, or an option of cloudreg-align --help without its dashes other than "
                   "the outputs, threads, time limit and grid cache)");
        }
    }
    for (const char* needed : {"name", "model", "data"}) {
        if (!seen.count(needed)) refuse("the header has no column '" + std::string(needed) + "'");
    }

    std::vector<BatchPair> pairs;
    std::set<std::string> names;
    while (std::getline(lines, line)) {
        ++number;
        // A line of commas alone is not blank: it goes on and is refused, for its field count or
        // its empty name.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const std::vector<std::string> fields = fieldsOf(line);
        // Equal counts are what allow a header index to be used on the fields below without a
        // range check.
        if (fields.size() != header.size()) {
            refuse(std::to_string(fields.size()) + " fields, the header has " + std::to_string(header.size()));
        }
        BatchPair pair;
        pair.line = number;
        pair.name = fields[static_cast<size_t>(nameColumn)];
        const std::string problem = nameProblem(pair.name);
        if (!problem.empty()) refuse(problem);
        if (!names.insert(pair.name).second) refuse("the name '" + pair.name + "' is given twice");
        const auto path = [&](int column, const char* what) {
            const std::string& given = fields[static_cast<size_t>(column)];
            if (given.empty()) refuse("no " + std::string(what) + " file");
            const std::filesystem::path p(given);
            // With the folder "runs", scan.ply becomes runs/scan.ply, while /data/scan.ply stays
            // as given.
            return p.is_absolute() || folder.empty() ? given : (std::filesystem::path(folder) / p).string();
        };
        pair.model = path(modelColumn, "model");
        pair.data = path(dataColumn, "data");
        // Empty fields are passed over before the switch check, so a switch left blank is not
        // refused. The check covers only the spelling: "true" or "1" is handed on as written, and
        // whoever applies the options has to understand all six forms.
        for (size_t c = 0; c < header.size(); ++c) {
            if (static_cast<int>(c) == nameColumn || static_cast<int>(c) == modelColumn ||
                static_cast<int>(c) == dataColumn || fields[c].empty()) {
                continue;
            }
            if (isBatchSwitchColumn(header[c])) {
                const std::string& v = fields[c];
                if (v != "yes" && v != "no" && v != "true" && v != "false" && v != "1" && v != "0") {
                    refuse(header[c] + " takes yes or no, not '" + v + "'");
                }
            }
            pair.options.emplace_back(header[c], fields[c]);
        }
        pairs.push_back(std::move(pair));
    }
    if (pairs.empty()) {
        throw BatchCsvError(file + ": no pair after the header");
    }
    return pairs;
}

std::vector<BatchPair> readBatchCsv(const std::string& file) {
    std::error_code failure;
    std::ifstream in(file, std::ios::binary);
    // Opening a folder for reading can succeed on some systems, hence the separate test. The error
    // code keeps that test from throwing an exception of another type.
    if (!in.is_open() || std::filesystem::is_directory(file, failure)) {
        throw BatchCsvError("Unable to read the batch '" + file + "': it does not exist or is not readable");
    }
    std::ostringstream text;
    text << in.rdbuf();
    // A bare file name has an empty parent path, and the pairs' relative paths then stay relative
    // to the working directory.
    return parseBatchCsv(text.str(), file, std::filesystem::path(file).parent_path().string());
}

}  // namespace cloudreg::alignapp
