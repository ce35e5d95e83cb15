// The rotation search in rounds (SearchSettings::batchedRotationSearch): the
// same branch-and-bound as RotationSearch.cpp, in an order of its own that
// keeps every thread busy and does not depend on how many there are.
//
// Each round takes up to kRoundCubes open cubes in queue order, bounds all
// their children at once against the best error of the round's start (on
// the runner's threads and the calling one, each taking the next child
// left), and then takes the results on the calling thread in child order:
// a centre below the best error becomes the optimum and is refined by ICP
// there, a child whose bound is below the best error is queued. The bounds of a
// round are pure functions of the child and of that one fixed error, so
// they are the same whichever thread computes them and whenever.
//
// Why that proves what one cube at a time proves: docs/proofs/search-in-rounds.md.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "registration/RegistrationSolver.h"
#include "registration/RotationRounds.h"

namespace cloudreg {

namespace {

// Cubes per round: up to 256 children, enough for every thread of a large
// machine with the uneven cost of their searches, and one thread does no
// more than 1% more work than one cube at a time (bench/README.md, "The
// search in rounds"). Fixed, so that the rounds, and with them the result,
// do not depend on the threads.
constexpr int kRoundCubes = 32;
// SearchSettings::estimateTrim looks at the overlap when the best start's
// error is above this many tolerances: an RMS distance 1.7 times the
// tolerance's. Whole and half-shape scans of the benchmark start within
// about one; scans the model covers to 70% start at 3.9 to 10.
constexpr float kTrimProbeErrorRatio = 3.0f;

// One child of a round with its bound searches.
struct RoundBounds {
    RoundChild child;
    float parentBound = 0.0f;
    TranslationSearchResult lower{};
    TranslationSearchResult upper{};
    bool upperSearched = false;
    bool abandoned = false;
    std::exception_ptr failure;  // what its searches threw, passed on in child order
};

}  // namespace

void RegistrationSolver::forEachAlsoHere(int count, const std::function<void(int, RoundStorage&)>& body) {
    // Each thread takes the next index not yet taken, until none is left.
    std::atomic<int> next{0};
    const auto work = [&next, count, &body](RoundStorage& storage) {
        for (int i = next.fetch_add(1, std::memory_order_relaxed); i < count;
             i = next.fetch_add(1, std::memory_order_relaxed)) {
            body(i, storage);
        }
    };
    const int helpers = runner_.threads() > 1 ? std::min(runner_.threads(), count - 1) : 0;
    if (static_cast<int>(roundStorage_.size()) < helpers + 1) {
        roundStorage_.resize(static_cast<size_t>(helpers + 1));
    }
    std::atomic<int> running{0};
    for (int t = 1; t <= helpers; ++t) {
        running.fetch_add(1, std::memory_order_relaxed);
        RoundStorage& storage = roundStorage_[static_cast<size_t>(t)];
        runner_.submit([&running, &work, &storage] {
            work(storage);
            running.fetch_sub(1, std::memory_order_acq_rel);
        });
    }
    work(roundStorage_[0]);
    // The helpers read `next`, `body` and `running`, which live on this
    // thread's stack.
    while (running.load(std::memory_order_acquire) > 0) {
        std::this_thread::yield();
    }
}

float RegistrationSolver::searchInRounds() {
    RotationRounds rounds;
    rounds.restart(initialRotation_);
    std::vector<RoundBounds> children;
    float lastLowerBound = 0.0f;  // of the last child taken
    int64_t cubesTaken = 0;       // for the progress reports, set-aside cubes included
    // What is proven: the smallest open bound, that of the cubes set aside,
    // and never more than the best error.
    const auto proven = [&](float openBound) { return std::min({openBound, rounds.setAsideBound(), optimum_.error}); };

    bool trimProbed = !settings_.estimateTrim;
    for (;;) {
        if (rounds.empty()) {
            return stopAt(StopReason::AllCubesRuledOut, lastLowerBound, proven(optimum_.error));
        }
        // Not strict: a gap exactly equal to the tolerance is good enough.
        const float smallest = rounds.front().lowerBound;
        if (trim_.tolerance >= optimum_.error - smallest) {
            return stopAt(StopReason::ToleranceMet, smallest, proven(smallest));
        }
        // A search whose best start fits far worse than the tolerance may be
        // counting a part of the data the model lacks (a scan the model
        // covers whole has its best start near the tolerance): the trim is
        // chosen from the data's overlap, and when it changes the search
        // begins again at it, so that all it proves holds for the trim it
        // ends with.
        if (!trimProbed) {
            trimProbed = true;
            if (optimum_.error > kTrimProbeErrorRatio * trim_.tolerance && probeTrim()) {
                rounds.restart(initialRotation_);
                lastLowerBound = 0.0f;
                continue;
            }
        }

        // Each cube taken is asked about, as one cube at a time asks; the
        // cubes taken before it in the round stay open until they are split.
        bool stopAsked = false;
        float askedBound = smallest;
        const std::vector<RotationCube>& nodes = rounds.take(kRoundCubes, [&](const RotationCube& next) {
            // The stop rule holds for the smallest open bound only: a later
            // cube that meets it ends the round, and the next round's test
            // sees it first.
            if (trim_.tolerance >= optimum_.error - next.lowerBound) {
                return false;
            }
            const int64_t processed = statistics_.rotationCubesProcessed + static_cast<int64_t>(rounds.taken().size());
            const SearchState state{processed, optimum_.error, proven(smallest), trim_.tolerance};
            if (!observer_.keepSearching(state) ||
                (stopFlag_ != nullptr && stopFlag_->load(std::memory_order_relaxed))) {
                stopAsked = true;
                askedBound = next.lowerBound;
                return false;
            }
            if (cubesTaken > 0 && cubesTaken % 100 == 0) {
                observer_.progress(next.lowerBound, next.level);
            }
            ++cubesTaken;
            return true;
        });
        if (stopAsked) {
            return stopAt(StopReason::StoppedEarly, askedBound, proven(smallest));
        }
        if (nodes.empty()) {
            continue;  // every cube taken was too small to split
        }
        statistics_.rotationCubesProcessed += static_cast<int64_t>(nodes.size());

        children.clear();
        for (const RotationCube& node : nodes) {
            for (int k = 0; k < 8; ++k) {
                RoundBounds bounds;
                if (childInBall(node, k, bounds.child)) {
                    bounds.parentBound = node.lowerBound;
                    // Grown here, on this thread, before the bounds read them.
                    radiiForLevel(bounds.child.cube.level);
                    children.push_back(bounds);
                }
            }
        }

        const float start = optimum_.error;
        // A pure function of the child and of the round's error `start`.
        const auto boundChildOfRound = [&](RoundBounds& bounds, RoundStorage& storage) {
            std::vector<Point3>& points = storage.points;
            points.resize(static_cast<size_t>(dataCount_));
            if (bounds.child.turned) {
                rotatePoints(bounds.child.rotation, dataPoints_, points.data(), dataCount_);
            } else {
                std::copy(dataPoints_, dataPoints_ + dataCount_, points.begin());
            }
            TranslationScratch& scratch = storage.scratch;
            const float* radii = rotationRadii_[static_cast<size_t>(bounds.child.cube.level)].data();
            bounds.lower = cloudreg::searchTranslation(inputFor(points.data(), radii, start), scratch);
            bounds.abandoned = bounds.lower.abandoned;
            if (bounds.abandoned) {
                return;
            }
            float bound = bounds.lower.bestError;
            if (settings_.parentBound) {
                bound = std::max(bound, bounds.parentBound);
            }
            // A child whose bound reaches the round's error is ruled out
            // whatever its centre gives.
            if (settings_.lowerBoundFirst && !(bound < start)) {
                return;
            }
            bounds.upper = cloudreg::searchTranslation(inputFor(points.data(), nullptr, start), scratch);
            bounds.upperSearched = true;
            bounds.abandoned = bounds.upper.abandoned;
        };
        forEachAlsoHere(static_cast<int>(children.size()), [&](int i, RoundStorage& storage) {
            RoundBounds& bounds = children[static_cast<size_t>(i)];
            try {
                boundChildOfRound(bounds, storage);
            } catch (...) {
                bounds.failure = std::current_exception();
            }
        });

        for (const RoundBounds& bounds : children) {
            if (bounds.failure) {
                std::rethrow_exception(bounds.failure);
            }
            if (bounds.abandoned) {
                // The split cubes' own bounds still hold for their children.
                return stopAt(StopReason::StoppedEarly, smallest, proven(smallest));
            }
        }
        for (const RoundBounds& bounds : children) {
            ++statistics_.rotationCubesEvaluated;
            countSearch(bounds.lower);
            RotationCube cube = bounds.child.cube;
            cube.lowerBound = bounds.lower.bestError;
            if (settings_.parentBound) {
                // The parent's rotations hold the child's, so its bound holds here too.
                cube.lowerBound = std::max(cube.lowerBound, bounds.parentBound);
            }
            cube.upperBound = cube.lowerBound;
            if (bounds.upperSearched) {
                countSearch(bounds.upper);
                cube.upperBound = bounds.upper.bestError;
                if (optimum_.error > bounds.upper.bestError) {
                    adoptCentre(bounds.child.rotation, bounds.upper.bestCube, bounds.upper.bestError);
                }
            }
            lastLowerBound = cube.lowerBound;
            // Not below the best error means nothing in the child can beat it.
            if (!(cube.lowerBound >= optimum_.error)) {
                rounds.push(cube);
            }
        }
    }
}

}  // namespace cloudreg
