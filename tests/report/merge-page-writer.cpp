// Writes a merge's page from files a test makes, so that the page is tested
// without a merge run: poses.json as the merge writes it, a line per view
// of its transform (16 numbers, row by row, or "-" for a view left
// unplaced) and the views' points (x y z a line).
//
// Usage: merge-page-writer POSES.json TRANSFORMS.txt OUT.html VIEW.xyz...
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "report/MergePage.h"

namespace {

std::string wholeFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<double> numbers(const std::string& text) {
    std::istringstream in(text);
    std::vector<double> out;
    for (double value; in >> value;) out.push_back(value);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: merge-page-writer POSES.json TRANSFORMS.txt OUT.html VIEW.xyz...\n");
        return 2;
    }
    try {
        std::istringstream transforms(wholeFile(argv[2]));
        std::vector<std::vector<double>> points;
        std::vector<cloudreg::report::MergePageView> views;
        for (int i = 4; i < argc; ++i) points.push_back(numbers(wholeFile(argv[i])));
        for (const std::vector<double>& xyz : points) {
            cloudreg::report::MergePageView view{xyz.data(), xyz.size() / 3, std::nullopt};
            std::string line;
            std::getline(transforms, line);
            const std::vector<double> t = numbers(line);
            if (t.size() == 16) {
                cloudreg::align::Matrix4 m{};
                for (int k = 0; k < 16; ++k) m[k / 4][k % 4] = t[k];
                view.transform = m;
            }
            views.push_back(view);
        }
        const std::string page = cloudreg::report::mergePage("merge report", wholeFile(argv[1]), views);
        std::ofstream(argv[3], std::ios::binary) << page;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "merge-page-writer: %s\n", error.what());
        return 1;
    }
    return 0;
}
