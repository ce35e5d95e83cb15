#include <algorithm>
#include <cstddef>
#include <vector>

#include "registration/RegistrationSolver.h"

namespace cloudreg {

namespace {

// At or above this overlap the first guess stands; below the lower one the
// best start may as well be a wrong pose (SearchSettings::estimateTrim).
constexpr float kClearOverlap = 0.75f;
constexpr float kLeastOverlap = 0.5f;
// The points counted stay this far inside the overlap.
constexpr float kOverlapMargin = 0.05f;
constexpr float kCellDiagonal = 1.7320508f;

}  // namespace

void RegistrationSolver::setTrim(float trimFraction, float pointTolerance) {
    trim_.fraction = trimFraction;
    trim_.enabled = trimmingEnabled(trimFraction);
    trim_.inliers = inlierCountFor(trimFraction, dataCount_);
    trim_.pointTolerance = pointTolerance;
    // Errors are sums over the inliers, so the per-point tolerance scales with them.
    trim_.tolerance = static_cast<float>(trim_.inliers) * pointTolerance;
    // The ICP stop test works per kept pair and far below the search's own
    // tolerance, so that a refinement is never cut short by it.
    icp_.convergenceThreshold = pointTolerance / 10000.0f;
    icp_.trimEnabled = trim_.enabled;
    icp_.inlierCount = static_cast<uint32_t>(trim_.inliers);
}

bool RegistrationSolver::probeTrim() {
    const float firstGuess = trim_.fraction;
    const float firstTolerance = trim_.pointTolerance;
    // Refined on the better half of the points, the starts cannot be pulled
    // off the pose by the part of a scan the model lacks, which the first
    // guess's refinements count.
    const float robust = std::max(firstGuess, kMostEstimatedTrim);
    if (inlierCountFor(robust, dataCount_) < 1) {
        return false;
    }
    setTrim(robust, firstTolerance);
    std::vector<float> distances(static_cast<size_t>(dataCount_));
    RigidTransform pose = optimum_.pose;
    float bestError = refineWithIcp(pose);
    std::vector<StartCandidate> starts = settings_.multiStartIcp ? evaluateCubeStarts() : std::vector<StartCandidate>{};
    countStarts(starts);
    if (const StartCandidate* best = bestStart(starts, bestError)) {
        bestError = best->error;
        pose = best->pose;
    }
    scorePoseInto(pose, distances.data());
    statistics_.gridLookups += dataCount_;
    // A grid distance is from the point's cell, so a point on the surface
    // may read a whole cell's diagonal: a coarse grid reaches that far.
    const float cell = static_cast<float>(1.0 / grid_.scale);
    const float reach = std::max(settings_.overlapDistance, kCellDiagonal * cell);
    const auto near = std::count_if(distances.begin(), distances.end(), [reach](float d) { return !(d > reach); });
    const float overlap = static_cast<float>(static_cast<double>(near) / static_cast<double>(dataCount_));

    float chosen = firstGuess;
    if (overlap < kClearOverlap && !(overlap < kLeastOverlap)) {
        chosen = std::min(kMostEstimatedTrim, std::max(firstGuess, 1.0f - overlap + kOverlapMargin));
    }
    // The tolerance given was meant for the first guess's share of points.
    float pointTolerance = firstTolerance;
    if (settings_.toleranceFollowsTrim) {
        const double ratio = (1.0 - static_cast<double>(chosen)) / (1.0 - static_cast<double>(firstGuess));
        pointTolerance = static_cast<float>(static_cast<double>(firstTolerance) * ratio * ratio);
    }
    setTrim(chosen, pointTolerance);
    trimEstimate_.made = true;
    trimEstimate_.overlap = overlap;
    trimEstimate_.overlapDistance = reach;
    trimEstimate_.overlapTooSmall = overlap < kLeastOverlap;
    trimEstimate_.changed = chosen != firstGuess;
    trimEstimate_.trimFraction = trim_.fraction;
    trimEstimate_.mseThreshold = trim_.pointTolerance;
    if (!trimEstimate_.changed) {
        return false;
    }
    observer_.trimChosen(trimEstimate_, trim_.inliers);

    // Every error so far counted another share of the points. The optimum,
    // the probe's best start and the first guess's starts (the separation
    // offers them later) are scored again at the trim chosen; the best of
    // them, refined at it, is the optimum the search begins again from.
    optimum_.error = scorePose(optimum_.pose);
    const float probed = scorePose(pose);
    if (optimum_.error > probed) {
        optimum_.error = probed;
        optimum_.pose = pose;
    }
    for (StartCandidate& start : refinedStarts_) {
        start.error = scorePose(start.pose);
        if (optimum_.error > start.error) {
            optimum_.error = start.error;
            optimum_.pose = start.pose;
        }
    }
    double seconds = 0.0;
    if (refineOptimum(seconds)) {
        observer_.icpImproved(optimum_.error, seconds);
    }
    return true;
}

}  // namespace cloudreg
