#pragma once

// align(report=...): the page of cloudreg-align --report written from
// Python, its name checked before the run as the program checks it.

#include <string>

#include "align/Aligner.h"
#include "report/AlignmentPage.h"

// Throws cloudreg::InvalidSetting ("report") for a name that does not end in
// .html or .htm, a folder that is missing or not writable, a folder for a
// name, or a build without the page template.
void checkReportFile(const std::string& path);

// "NumPy array, 1000 points": a cloud's kind in the report, for arrays.
std::string arrayKind(size_t count);

// Writes the page whole or not at all: under a temporary name beside it,
// then renamed. Throws std::runtime_error naming the file.
void writeReportFile(const std::string& path, const cloudreg::report::AlignmentPageInput& input,
                     const cloudreg::align::AlignResult& result);
