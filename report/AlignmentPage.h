#pragma once

// The HTML report of one alignment (cloudreg-align --report, Python's
// align(report=...)): the model and the data as point clouds to turn and
// zoom, the data before, after and, when the answer is ambiguous, under the
// runner-up pose, coloured by its distance to the model, with the run's
// certificate, settings, times and files (the object --json writes) in words
// and tables.

#include <cstddef>
#include <cstdint>
#include <string>

#include "align/Aligner.h"

namespace cloudreg::report {

// At most this many points of each cloud are shown, a seeded even sample
// (align::sampleIndices): a page of a few megabytes that any browser turns
// smoothly.
constexpr size_t kReportModelPoints = 50000;
constexpr size_t kReportDataPoints = 50000;

struct AlignmentPageInput {
    const double* model = nullptr;  // modelCount points, x y z each, the model file's coordinates
    size_t modelCount = 0;
    const double* data = nullptr;  // dataCount points as in the data file
    size_t dataCount = 0;
    uint64_t seed = 1;    // of the samples shown
    std::string runJson;  // the run, the JSON object cloudreg-align's --json writes
    std::string title;    // the page's title
};

// The page, whole. The data is shown under result.answer() and, when the
// separation calls the answer ambiguous, under the runner-up's transform;
// each point's distance is to the nearest of all the model's points. Throws
// std::runtime_error when the build has no page template.
std::string alignmentPage(const AlignmentPageInput& input, const align::AlignResult& result);

}  // namespace cloudreg::report
