#include <utility>
#include <vector>

#include "registration/RegistrationSolver.h"

namespace cloudreg {

StartCandidate RegistrationSolver::evaluateStart(const RigidTransform& start, float* distances) const {
    // The pose as given, then refined: whichever scores lower on the grid
    // (the given one on a tie). Touches only its own buffer and the result,
    // so starts may be evaluated on several threads at once.
    StartCandidate candidate;
    const float given = scorePoseInto(start, distances);
    candidate.pose = start;
    const uint32_t iterations = settings_.startIcpIterations > 0 ? static_cast<uint32_t>(settings_.startIcpIterations)
                                                                 : icp_.maxIterations;
    candidate.svdFailures =
        icp_.run(dataPoints_, static_cast<uint32_t>(dataCount_), candidate.pose, iterations, icp_.convergenceThreshold);
    const float refined = scorePoseInto(candidate.pose, distances);
    if (given > refined) {
        candidate.error = refined;
    } else {
        candidate.error = given;
        candidate.pose = start;
    }
    return candidate;
}

const StartCandidate* bestStart(const std::vector<StartCandidate>& candidates, float than) {
    const StartCandidate* best = nullptr;
    for (const StartCandidate& candidate : candidates) {
        if ((best == nullptr ? than : best->error) > candidate.error) {
            best = &candidate;
        }
    }
    return best;
}

void RegistrationSolver::countStarts(const std::vector<StartCandidate>& candidates) {
    for (const StartCandidate& candidate : candidates) {
        statistics_.gridLookups += 2 * static_cast<int64_t>(dataCount_);
        for (int i = 0; i < candidate.svdFailures; ++i) {
            observer_.svdNotConverged();
        }
    }
}

bool RegistrationSolver::adoptBest(const std::vector<StartCandidate>& candidates) {
    countStarts(candidates);
    // The pose that adopting each start in turn would end with.
    const StartCandidate* best = bestStart(candidates, optimum_.error);
    if (best == nullptr) {
        return false;
    }
    optimum_.error = best->error;
    optimum_.pose = best->pose;
    observer_.seedImproved(optimum_.error);
    // A start's refinement may have been cut short; the optimum's runs on.
    if (settings_.startIcpIterations > 0) {
        double seconds = 0.0;
        if (refineOptimum(seconds)) {
            observer_.icpImproved(optimum_.error, seconds);
        }
    }
    return true;
}

void RegistrationSolver::adoptSeed() {
    adoptBest(
        {evaluateStart(rigidTransform(settings_.seedRotation, settings_.seedTranslation), scratch_.distances.data())});
}

namespace {

std::vector<RigidTransform> cubeRotations() {
    // The signed permutation matrices of determinant +1, in a fixed order:
    // the 24 rotations of the cube, the identity first and left out.
    static const int permutations[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {1, 0, 2}, {0, 2, 1}, {2, 1, 0}};
    std::vector<RigidTransform> rotations;
    for (int p = 0; p < 6; ++p) {
        const bool evenPermutation = p < 3;
        for (int signs = 0; signs < 8; ++signs) {
            const int negatives = (signs & 1) + ((signs >> 1) & 1) + ((signs >> 2) & 1);
            // Determinant: the permutation's sign times (-1)^negatives.
            if ((negatives % 2 == 0) != evenPermutation || (p == 0 && signs == 0)) {
                continue;
            }
            RigidTransform rotation{};
            rotation[3][3] = 1.0;
            for (int row = 0; row < 3; ++row) {
                rotation[static_cast<size_t>(row)][static_cast<size_t>(permutations[p][row])] =
                    ((signs >> row) & 1) ? -1.0 : 1.0;
            }
            rotations.push_back(rotation);
        }
    }
    return rotations;
}

}  // namespace

std::vector<StartCandidate> RegistrationSolver::evaluateCubeStarts() const {
    const std::vector<RigidTransform> rotations = cubeRotations();
    std::vector<StartCandidate> candidates(rotations.size());
    runner_.forEach(static_cast<int>(rotations.size()), [&](int k) {
        std::vector<float> distances(static_cast<size_t>(dataCount_));
        candidates[static_cast<size_t>(k)] = evaluateStart(rotations[static_cast<size_t>(k)], distances.data());
    });
    return candidates;
}

void RegistrationSolver::multiStart() {
    std::vector<StartCandidate> candidates = evaluateCubeStarts();
    adoptBest(candidates);
    refinedStarts_ = std::move(candidates);
}

}  // namespace cloudreg
