#pragma once

// An alignment's result as Python classes, read from the alignment rules'
// own structs: AlignResult, SearchChanges, ExactProof, AlignSeparation,
// RunnerUp and AlignRefinement.

#include <cstddef>
#include <string>

#include "align/Aligner.h"

namespace cloudreg::python {

// Which of the optional search changes an alignment ran with, and what its
// proof covers, as cloudreg-align's JSON gives them (settings.search).
struct SearchChanges {
    bool honestBounds = false;
    bool parentBound = false;
    bool lowerBoundFirst = false;
    bool multiStart = false;
    bool strict = false;
    std::string proofCovers;
};

SearchChanges searchChanges(const SearchSettings& search);

// What align hands back: the rules' result with the choices of its problem.
struct Alignment {
    align::AlignResult result;
    double tolerance = 0.0;
    double translationRange = 0.0;
    size_t modelPointsUsed = 0;
    size_t dataPointsUsed = 0;
    SearchChanges search;
};

}  // namespace cloudreg::python
