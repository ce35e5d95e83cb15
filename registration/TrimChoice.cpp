#include <algorithm>
#include <cstddef>
#include <vector>

#include "registration/InlierCount.h"
#include "registration/RegistrationSolver.h"

namespace cloudreg {

namespace {

// At or above this overlap the first guess stands; below the lower one the
// best start may as well be a wrong pose (SearchSettings::estimateTrim).
constexpr float kClearOverlap = 0.85f;
constexpr float kLeastOverlap = 0.5f;
// The points counted stay this far inside the overlap.
constexpr float kOverlapMargin = 0.05f;

}  // namespace

float RegistrationSolver::startingTrim(float firstGuess, int32_t dataCount) {
    // The starts' refinements count the better half of the points, so that
    // the part of a scan the model lacks cannot pull them off the pose
    // whose overlap they are to show.
    const float robust = std::max(firstGuess, kMostEstimatedTrim);
    return inlierCountFor(robust, trimmingEnabled(robust), dataCount) >= 1 ? robust : firstGuess;
}

void RegistrationSolver::setTrim(float trimFraction, float mseThreshold) {
    trimFraction_ = trimFraction;
    trimEnabled_ = trimmingEnabled(trimFraction);
    inlierCount_ = inlierCountFor(trimFraction_, trimEnabled_, dataCount_);
    mseThreshold_ = mseThreshold;
    // Errors are sums over the inliers, so the per-point tolerance scales with them.
    sseThreshold_ = static_cast<float>(inlierCount_) * mseThreshold_;
    // The ICP stop test works per kept pair and far below the search's own
    // tolerance, so that a refinement is never cut short by it.
    icp_.convergenceThreshold = mseThreshold_ / 10000.0f;
    icp_.trimFraction = trimFraction_;
    icp_.trimEnabled = trimEnabled_;
}

void RegistrationSolver::chooseTrim() {
    std::vector<float> distances(static_cast<size_t>(dataCount_));
    scorePoseInto(optimalRotation, optimalTranslation, distances.data());
    statistics.gridLookups += dataCount_;
    const float reach = overlapDistance_;
    const auto near = std::count_if(distances.begin(), distances.end(), [reach](float d) { return !(d > reach); });
    const float overlap = static_cast<float>(static_cast<double>(near) / static_cast<double>(dataCount_));

    float chosen = firstGuessTrim_;
    if (overlap < kClearOverlap && !(overlap < kLeastOverlap)) {
        chosen = std::min(kMostEstimatedTrim, std::max(firstGuessTrim_, 1.0f - overlap + kOverlapMargin));
    }
    // The tolerance given was meant for the first guess's share of points.
    float mseThreshold = firstGuessMse_;
    if (toleranceFollowsTrim_) {
        const double ratio = (1.0 - static_cast<double>(chosen)) / (1.0 - static_cast<double>(firstGuessTrim_));
        mseThreshold = static_cast<float>(static_cast<double>(firstGuessMse_) * ratio * ratio);
    }
    const bool restart = chosen != trimFraction_;
    setTrim(chosen, mseThreshold);
    trimEstimate_.made = true;
    trimEstimate_.overlap = overlap;
    trimEstimate_.overlapTooSmall = overlap < kLeastOverlap;
    trimEstimate_.changed = chosen != firstGuessTrim_;
    trimEstimate_.trimFraction = trimFraction_;
    trimEstimate_.mseThreshold = mseThreshold_;
    observer_.trimChosen(trimEstimate_, inlierCount_);
    if (!restart) {
        return;
    }
    // Every error so far counted another share of the points; the starts
    // are scored again at the trim chosen (the separation offers them later),
    // and the best of them, refined at that trim, is the optimum the search
    // starts from.
    const StartCandidate* best = nullptr;
    for (StartCandidate& start : refinedStarts) {
        start.error = scorePoseInto(start.rotation, start.translation, distances.data());
        statistics.gridLookups += dataCount_;
    }
    optimalError = scorePose(optimalRotation, optimalTranslation);
    for (const StartCandidate& start : refinedStarts) {
        if ((best == nullptr ? optimalError : best->error) > start.error) {
            best = &start;
        }
    }
    if (best != nullptr) {
        optimalError = best->error;
        optimalRotation = best->rotation;
        optimalTranslation = best->translation;
    }
    double seconds = 0.0;
    if (refineOptimum(seconds)) {
        observer_.icpImproved(optimalError, seconds);
    }
}

}  // namespace cloudreg
