/*
 * Vets the path of a report and later writes the page to it. The two steps share no state, so
 * writeReportFile handles its own failures even for a path that checkReportFile accepted. A
 * refused path raises InvalidSetting, a failed write std::runtime_error.
 */
#include "python/src/ReportFile.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "cloudreg/Error.h"
#include "report/Page.h"

namespace {

// Ignores the case of path but not of extension, which must be given in lower case: "Run.HTML"
// matches ".html". The length test keeps the subtraction below from wrapping round.
bool endsWith(std::string path, const std::string& extension) {
    if (path.size() < extension.size()) return false;
    for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return path.compare(path.size() - extension.size(), extension.size(), extension) == 0;
}

}  // namespace

void checkReportFile(const std::string& path) {
    const auto refuse = [&](const std::string& problem) { throw cloudreg::InvalidSetting("report", path, problem); };
    if (!endsWith(path, ".html") && !endsWith(path, ".htm")) refuse("the name must end in .html");
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // A bare name such as "page.html" has an empty parent, which stands for the current folder.
    if (folder.empty()) folder = ".";
    std::error_code failure;
    if (!std::filesystem::is_directory(folder, failure) || ::access(folder.c_str(), W_OK) != 0) {
        refuse("folder '" + folder.string() + "' does not exist or is not writable");
    }
    if (std::filesystem::is_directory(path, failure)) refuse("it is a folder");
    if (!cloudreg::report::hasPageTemplate()) refuse(cloudreg::report::missingTemplateText());
}

std::string arrayKind(size_t count) { return "NumPy array, " + std::to_string(count) + " points"; }

void writeReportFile(const std::string& path, const cloudreg::report::AlignmentPageInput& input,
                     const cloudreg::align::AlignResult& result) {
    const std::string page = cloudreg::report::alignmentPage(input, result);
    // The same folder keeps the rename within one file system, and the process id keeps two
    // processes off each other's temporary file.
    const std::string temporary = path + ".partial-" + std::to_string(::getpid()) + ".html";
    {
        std::ofstream out(temporary, std::ios::binary);
        out << page;
        // Closing flushes what is still buffered, so a failure at that point shows in the test
        // below; the destructor would drop it silently.
        out.close();
        if (!out) {
            std::remove(temporary.c_str());
            throw std::runtime_error("Unable to write '" + path + "': the write failed (disk full?)");
        }
    }
    std::error_code failure;
    std::filesystem::rename(temporary, path, failure);
    if (failure) {
        std::remove(temporary.c_str());
        throw std::runtime_error("Unable to write '" + path + "': " + failure.message());
    }
}
