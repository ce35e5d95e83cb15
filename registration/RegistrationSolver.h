#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "cloudreg/Point3.h"
#include "cloudreg/Registration.h"
#include "cloudreg/RigidTransform.h"
#include "cloudreg/Settings.h"
#include "distance/DistanceGrid.h"
#include "matrix/DenseMatrix.h"
#include "registration/CentreRotation.h"
#include "registration/BoundsAhead.h"
#include "registration/Cubes.h"
#include "registration/ModelData.h"
#include "registration/TranslationSearch.h"
#include "registration/TrimmedIcp.h"
#include "threads/Parallel.h"

namespace cloudreg {

// What a thread of the search in rounds bounds a child in, kept from round
// to round: the data rotated by the child's centre rotation, and the
// translation search's storage.
struct RoundStorage {
    std::vector<Point3> points;
    TranslationScratch scratch;
};

// A start pose as evaluated before the search: the better of the pose given
// and its ICP refinement, its grid error, and the ICP's SVD failures.
struct StartCandidate {
    RigidTransform pose = identityTransform();
    float error = 0.0f;
    int svdFailures = 0;
};

// The candidate with the smallest error below `than` (strictly, as every
// improvement), the earliest on a tie; null when none is below it.
const StartCandidate* bestStart(const std::vector<StartCandidate>& candidates, float than);

// One registration of a data cloud against a built model: its settings, the
// per-level rotation radii, the buffers every bound evaluation shares, and
// the optimum as the search improves it. The constructor computes everything
// derived; searchRotation then runs the search once. The model and the data
// are borrowed and only read, so registrations on several threads may share a
// model, each with its own solver.
class RegistrationSolver {
    // Works on the solver's grid, data, radii, threads and optimum after the search.
    friend class SeparationSearch;

public:
    // `settings` must have passed checkSearchSettings and `dataCount` the
    // inlier check; registerCloud makes sure of both.
    RegistrationSolver(const ModelData& model, const Point3* dataPoints, int32_t dataCount,
                       const SearchSettings& settings, SearchObserver* observer);
    RegistrationSolver(const RegistrationSolver&) = delete;
    RegistrationSolver& operator=(const RegistrationSolver&) = delete;
    // Waits for computations ahead that are still running, which use the
    // solver's buffers, also when the search ends by an exception.
    ~RegistrationSolver();

    // The outer branch-and-bound over rotation cubes; gives the final
    // optimal error and leaves the pose and the stop for the accessors below.
    // In the order of one thread (RotationSearch.cpp), or in rounds with
    // SearchSettings::batchedRotationSearch (BatchedRotationSearch.cpp).
    float searchRotation();
    // The inner search for `points` (dataCount of them) from the optimum
    // `start`, counted in the statistics. radii: dataCount floats for the
    // lower-bound mode, or null for the upper bound. outCube: receives the
    // cube whose centre gave the best error, when one beat `start`.
    float searchTranslation(const Point3* points, const float* radii, float start, TranslationCube* outCube);
    // Runs the ICP from the pose given and scores the refined pose (written
    // back into `pose`) with the grid, as the searches score poses.
    float refineWithIcp(RigidTransform& pose);
    // The trimmed grid error of the data moved by a pose, as ICP scores it.
    float scorePose(const RigidTransform& pose);
    // The same error with `distances` (dataCount floats) as the buffer, and
    // nothing counted: safe on several threads at once.
    float scorePoseInto(const RigidTransform& pose, float* distances) const;
    // A start pose scored on the grid and refined by ICP, the lower of the
    // two kept; reports nothing, so it may run on any thread.
    StartCandidate evaluateStart(const RigidTransform& start, float* distances) const;
    // Reports the candidates' SVD failures and grid lookups in their order,
    // then adopts the first with the smallest error when it beats the
    // optimum, saying so to the observer once; gives whether it did.
    bool adoptBest(const std::vector<StartCandidate>& candidates);
    // The candidates' grid lookups and SVD failures, reported in their order
    // as one thread would give them, whatever order they were computed in.
    void countStarts(const std::vector<StartCandidate>& candidates);
    // Starts from the seed pose of the settings when it, or its ICP
    // refinement, beats the optimum.
    void adoptSeed();
    // The ICP from the 23 other rotations of the cube group, on the
    // solver's threads.
    void multiStart();
    // The multi-start's refinements, not adopted.
    std::vector<StartCandidate> evaluateCubeStarts() const;
    // With SearchSettings::estimateTrim, once the search in rounds has taken
    // kTrimProbeCubes cubes: the overlap at the best of the starts refined
    // on the better half of the points, and the trim chosen from it; true
    // when the trim changed, with the optimum and the starts' errors at the
    // new trim, so that the search begins again (TrimChoice.cpp).
    bool probeTrim();
    // The trim and the tolerance per counted point, with all that follows
    // from them: the inlier count, the tolerance, the ICP's stop test.
    void setTrim(float trimFraction, float pointTolerance);
    // The radius row of a rotation cube level; rows beyond the precomputed
    // ones are added on demand with the same formula.
    const float* radiiForLevel(int level);

    // Derived from the settings and the data by the constructor.
    int32_t inlierCount() const { return trim_.inliers; }
    // The stop tolerance: the gap between the best error and the smallest
    // open bound a proof may leave (RegistrationResult::epsilon).
    float tolerance() const { return trim_.tolerance; }
    bool trimEnabled() const { return trim_.enabled; }
    const TrimEstimate& trimEstimate() const { return trimEstimate_; }
    // With SearchSettings::strict: how far a lookup may exceed the exact distance.
    double strictMargin() const { return strictMargin_; }

    // The optimum: set by searchRotation, the identity pose before it.
    float optimalError() const { return optimum_.error; }
    const RigidTransform& optimalTransform() const { return optimum_.pose; }
    Pose optimalPose() const { return poseOf(optimum_.pose); }
    // How the search ended, and the lower bound it ended with.
    StopReason stoppedBy() const { return stop_.reason; }
    float stopLowerBound() const { return stop_.lowerBound; }
    float provenLowerBound() const { return stop_.provenLowerBound; }  // see RegistrationResult::provenLowerBound
    const SearchStatistics& statistics() const { return statistics_; }

    // For tests of what adopting a start does against a given optimum.
    void setOptimalErrorForTest(float error) { optimum_.error = error; }

private:
    struct Optimum {
        float error = 0.0f;
        RigidTransform pose = identityTransform();
    };
    // The trim in force: its fraction and tolerance, and what follows from them.
    struct Trim {
        float fraction = 0.0f;
        bool enabled = false;
        int32_t inliers = 0;
        float pointTolerance = 0.0f;  // per counted point (SearchSettings::mseThreshold)
        float tolerance = 0.0f;       // pointTolerance summed over the inliers
    };
    struct Stop {
        StopReason reason = StopReason::ToleranceMet;
        float lowerBound = 0.0f;
        float provenLowerBound = 0.0f;
    };

    void appendRadiusRow();
    float startingError();
    // The optimum both orders start from: the identity pose, its first ICP,
    // the seed and the multi-start, as the settings ask.
    void findStartingOptimum();
    // The search in rounds, from the starting optimum.
    float searchInRounds();
    // Ends the search: records how and at which bounds, and gives the optimal error.
    float stopAt(StopReason reason, float lowerBound, float provenLowerBound);
    // Calls body(i, storage) for every i in [0, count), on the runner's
    // threads and on this one, which would otherwise wait, as the order of
    // one thread has it compute too; returns when every call has ended.
    // `storage` is the calling thread's own for as long as the call lasts.
    // The calls must not throw.
    void forEachAlsoHere(int count, const std::function<void(int, RoundStorage&)>& body);
    // Adopts a centre rotation with the centre of its best translation cube
    // as the optimum (its error `error`, below the optimal error), says so,
    // and refines it by ICP.
    void adoptCentre(const Rotation3& rotation, const TranslationCube& best, float error);
    // Refines the optimal pose by ICP and adopts the refined pose when its
    // error is strictly below the optimal error; gives whether it did.
    bool refineOptimum(double& seconds);
    // Fills the children of `split` for `node`: cubes, ball tests, centre
    // rotations, rotated data; no bound yet.
    void prepareSplit(RotationSplit& split, const RotationCube& node);
    // Bounds child k of `split` in the order and against the optimum of a
    // one-thread search: its centre's best translation (adopted when it
    // beats the optimum, then refined) and its lower bound over the whole
    // child. False, with nothing evaluated, for a child wholly outside the
    // ball of radius pi.
    bool boundChild(RotationSplit& split, int k);
    // One bound of child k of `split` from the current optimum, counted.
    TranslationSearchResult childBound(RotationSplit& split, int k, ChildBound which);
    // The lower bound of child k of `split` from the current optimum (raised
    // to the parent's with parentBound).
    float lowerBoundOf(RotationSplit& split, int k);
    // The inputs of a translation search of `points` from the optimum `start`.
    TranslationSearchInput inputFor(const Point3* points, const float* radii, float start) const;
    // Adds a search the walk goes on with to the statistics.
    void countSearch(const TranslationSearchResult& result);

    const SearchSettings settings_;
    const DistanceGrid& grid_;
    const Point3* dataPoints_;
    int32_t dataCount_;
    // Both carry lower bound 0 and the rotation cube level 0: the first cube
    // each search takes is its initial cube.
    RotationCube initialRotation_;
    TranslationCube initialTranslation_;
    // Strict bounds build on honest ones.
    bool honestBounds_;
    double strictMargin_ = 0.0;  // with strict: see StrictCertificate.h
    DistanceGrid::OutsideLowering outside_{};
    Trim trim_;
    TrimEstimate trimEstimate_;
    SearchObserver silent_;
    SearchObserver& observer_;
    const std::atomic<bool>* stopFlag_;  // the observer's stop flag, or null
    ParallelRunner runner_;

    Optimum optimum_;
    Stop stop_;
    SearchStatistics statistics_;
    // With SearchSettings::multiStartIcp: every start as multiStart evaluated
    // it, in start order, kept for the separation's look for other poses.
    std::vector<StartCandidate> refinedStarts_;

    // The open rotation cubes, a binary heap in cube order.
    std::vector<RotationCube> queue_;
    // In rounds: one for the search's own thread, then one for each other.
    std::vector<RoundStorage> roundStorage_;

    std::vector<float> dataNorms_;
    std::vector<std::vector<float>> rotationRadii_;  // one row per cube level
    // Per-point distances of the error or bound being computed, and the
    // translation queue's storage; the ICP scoring shares the distances.
    TranslationScratch scratch_;
    TrimmedIcp icp_;
    // Last: it waits, when destroyed, for the computations ahead that read
    // the members above.
    BoundsAhead ahead_;
};

}  // namespace cloudreg
