#pragma once

// What the program says about a run: the settings at the start, the JSON
// report, the picture's caption and the closing line on standard error.

#include <string>
#include <vector>

#include "align/Aligner.h"
#include "app/align/AlignArguments.h"
#include "app/align/ProgressObserver.h"
#include "scanio/ScanFile.h"

namespace cloudreg::alignapp {

struct ReportTimes {
    double read = 0.0;    // wall seconds reading both files
    double model = 0.0;   // building or loading the grid and kd-tree
    double search = 0.0;  // the registration
    double refine = 0.0;  // the refinement on every point
    double total = 0.0;   // the whole run before the outputs
};

// The scans are named by their kinds ("binary PLY point cloud, 1000
// points"): the Python module, which has arrays rather than files, builds
// its report with this file alone.
std::vector<std::string> describeSettings(const AlignCommand& command, const align::AlignProblem& problem,
                                          const std::string& modelKind, const std::string& dataKind);
std::string jsonReport(const AlignCommand& command, const align::AlignProblem& problem,
                       const align::AlignResult& result, EarlyStop early, const ReportTimes& times,
                       const std::string& modelKind, const std::string& dataKind);

inline std::vector<std::string> describeSettings(const AlignCommand& command, const align::AlignProblem& problem,
                                                 const scanio::Scan& model, const scanio::Scan& data) {
    return describeSettings(command, problem, model.description(), data.description());
}
inline std::string jsonReport(const AlignCommand& command, const align::AlignProblem& problem,
                              const align::AlignResult& result, EarlyStop early, const ReportTimes& times,
                              const scanio::Scan& model, const scanio::Scan& data) {
    return jsonReport(command, problem, result, early, times, model.description(), data.description());
}
std::vector<std::string> pictureCaption(const align::AlignProblem& problem, const align::AlignResult& result,
                                        EarlyStop early);
std::string summaryLine(const align::AlignProblem& problem, const align::AlignResult& result, EarlyStop early,
                        double seconds);

// The separation in a user's words ("another pose 179.6° away fits within
// 3%: ..."); empty without one.
std::string separationStatement(const align::AlignResult& result);

// The trim chosen from the data's overlap and why ("trim 0.35 chosen from
// the data: ..."), or "" when it was not estimated.
std::string trimChoiceStatement(const align::AlignResult& result);

// The warnings of a run, each as the program says it after
// "cloudreg-align: warning: " and as the JSON's "warnings" lists them: those
// known before the search (sizes, spread, cells), and those of its result
// (the grid cache, the fit, the refinement, an error within the tolerance).
std::vector<std::string> warningsBefore(const align::AlignProblem& problem);
std::vector<std::string> warningsAfter(const align::AlignProblem& problem, const align::AlignResult& result);

// "tolerance met", "all cubes ruled out", "time limit" or "interrupted".
std::string stopText(const align::AlignResult& result, EarlyStop early);

}  // namespace cloudreg::alignapp
