#pragma once

// The steps of one pair's run that the single run and the batch share.

#include <chrono>
#include <optional>
#include <string>

#include "align/Aligner.h"
#include "app/align/AlignArguments.h"
#include "app/align/OutputFile.h"
#include "app/align/ProgressObserver.h"
#include "scanio/ScanFile.h"

namespace cloudreg::alignapp {

// The engine settings of a configuration file as overrides of `command`'s
// (warnings on standard error); its grid cache unless one was given.
void applyConfig(const std::string& file, AlignCommand& command);

// The 4 x 4 transform as the program writes it: four lines of four numbers.
std::string transformText(const align::Matrix4& t);

void stageText(OutputFiles& outputs, const std::string& path, const std::string& text);

// Model and data before and after (and the runner-up of an ambiguous answer).
void stagePicture(OutputFiles& outputs, const std::string& path, const scanio::Scan& model, const scanio::Scan& data,
                  const align::AlignProblem& problem, const align::AlignResult& result, EarlyStop early);

// When a run started at `start` stops its search, and its separation after
// it; null without a time limit. With the separation on, --time-limit
// leaves the search a share of the limit; --search-time-limit, if earlier,
// ends the search first.
struct RunDeadlines {
    std::optional<std::chrono::steady_clock::time_point> search;
    std::optional<std::chrono::steady_clock::time_point> separation;
};
RunDeadlines runDeadlines(const AlignCommand& command, std::chrono::steady_clock::time_point start);

// With --search-time-limit, a search stopped early is followed by no
// separation: whatever of it the engine ran before the stop was heard (the
// look for other poses) is dropped, and the report's "separation" is null,
// as with --no-separation. Nothing here is proven, so nothing is claimed.
void dropSeparationAfterStoppedSearch(const AlignCommand& command, align::AlignResult& result);

}  // namespace cloudreg::alignapp
