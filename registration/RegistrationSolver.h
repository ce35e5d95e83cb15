#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "cloudreg/Point3.h"
#include "cloudreg/Registration.h"
#include "cloudreg/Settings.h"
#include "distance/DistanceGrid.h"
#include "matrix/DenseMatrix.h"
#include "registration/CentreRotation.h"
#include "registration/Cubes.h"
#include "registration/ModelData.h"
#include "registration/TranslationSearch.h"
#include "registration/TrimmedIcp.h"
#include "threads/Parallel.h"

namespace cloudreg {

// One of the two bound searches of a rotation child, with the optimum it
// starts from. A translation search is a pure function of its inputs, so a
// result computed ahead (on another thread) is exactly the one the search
// would compute now as long as the optimum still has the value it started
// from.
//
// Its phase says who may touch it: while kPending, a thread may claim it
// (kRunning) and compute; while kRunning only that thread writes the result;
// kIdle and kDone belong to the search's own thread.
struct BoundSearch {
    enum Phase : int { kIdle, kPending, kRunning, kDone };

    TranslationScratch scratch;
    TranslationSearchResult result{};
    const float* radii = nullptr;  // the child's level's row for the lower bound, null for the upper
    float start = 0.0f;
    std::atomic<int> phase{kIdle};
    std::exception_ptr failure;  // what a computation ahead threw, passed on when the result is needed
};

// A child of the rotation cube being split: its cube, its centre rotation and
// the data rotated by it, and its two bounds.
struct RotationChild {
    RotationCube cube{};
    bool insideBall = false;
    Rotation3 rotation{};
    std::vector<Point3> points;
    BoundSearch upper;  // the centre rotation's best translation
    BoundSearch lower;  // with the radii of the child's level
};

// The split of one rotation cube into its eight children. With several
// threads the splits of the next cubes in queue order are prepared and
// bounded ahead too, and kept until the search reaches them.
struct RotationSplit {
    RotationCube node{};
    RotationChild children[8];
    uint64_t lastUse = 0;  // which batch needed it last, for reuse of the oldest
};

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
    DenseMatrix rotation;     // 3x3
    DenseMatrix translation;  // 3x1
    float error = 0.0f;
    int svdFailures = 0;
};

// One registration of a data cloud against a built model: its settings, the
// per-level rotation radii, the buffers every bound evaluation shares, and
// the optimum as the search improves it. The constructor computes everything
// derived (initialize); searchRotation then runs the search once. The model
// and the data are borrowed and only read, so registrations on several
// threads may share a model, each with its own solver.
class RegistrationSolver {
    // Works on the solver's grid, data, radii and threads after the search.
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
    // optimalError and leaves the pose and the stop in the results below.
    // In the order of one thread (RotationSearch.cpp), or in rounds with
    // SearchSettings::batchedRotationSearch (BatchedRotationSearch.cpp).
    float searchRotation();
    // The inner search for the points in `rotatedData`, started from the
    // current optimalError. radii: dataCount floats for the lower-bound mode,
    // or null for the upper bound. outCube: receives the cube whose centre
    // gave the best error, when one beat optimalError.
    float searchTranslation(const float* radii, TranslationCube* outCube);
    // Runs the ICP from the pose given and scores the refined pose (written
    // back into the matrices) with the grid, as the searches score poses.
    float refineWithIcp(DenseMatrix& rotation, DenseMatrix& translation);
    // The trimmed grid error of the data moved by a pose, as ICP scores it.
    float scorePose(const DenseMatrix& rotation, const DenseMatrix& translation);
    // The same error with `distances` (dataCount floats) as the buffer, and
    // nothing counted: safe on several threads at once.
    float scorePoseInto(const DenseMatrix& rotation, const DenseMatrix& translation, float* distances) const;
    // A start pose scored on the grid and refined by ICP, the lower of the
    // two kept; reports nothing, so it may run on any thread.
    StartCandidate evaluateStart(const DenseMatrix& rotation, const DenseMatrix& translation,
                                 float* distances) const;
    // Reports the candidates' SVD failures and grid lookups in their order,
    // then adopts the first with the smallest error when it beats the
    // optimum, saying so to the observer once; gives whether it did.
    bool adoptBest(const std::vector<StartCandidate>& candidates);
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
    // The trim with all that follows from it: the inlier count, the
    // tolerance's sum, the ICP's stop test.
    void setTrim(float trimFraction, float mseThreshold);
    // The radius row of a rotation cube level; rows beyond the precomputed
    // ones are added on demand with the same formula.
    const float* radiiForLevel(int level);

    // Derived from the settings and the data by the constructor.
    int32_t inlierCount() const { return inlierCount_; }
    float sseThreshold() const { return sseThreshold_; }
    bool trimEnabled() const { return trimEnabled_; }
    const TrimEstimate& trimEstimate() const { return trimEstimate_; }
    // With SearchSettings::strict: how far a lookup may exceed the exact distance.
    double strictMargin() const { return strictMargin_; }
    // optimalRotation and optimalTranslation as one pose.
    Pose optimalPose() const;

    // The optimum: set by searchRotation, the identity pose before it.
    float optimalError = 0.0f;
    DenseMatrix optimalRotation;     // 3x3
    DenseMatrix optimalTranslation;  // 3x1
    // How the search ended, and the lower bound it ended with.
    StopReason stoppedBy = StopReason::ToleranceMet;
    float stopLowerBound = 0.0f;
    float provenLowerBound = 0.0f;  // see RegistrationResult::provenLowerBound
    SearchStatistics statistics;

    // The data rotated by the rotation under evaluation, read by searchTranslation.
    std::vector<Point3> rotatedData;
    // With SearchSettings::multiStartIcp: every start as multiStart evaluated
    // it, in start order, kept for the separation's look for other poses.
    std::vector<StartCandidate> refinedStarts;

private:
    void initialize();
    void appendRadiusRow();
    float startingError();
    // The optimum both orders start from: the identity pose, its first ICP,
    // the seed and the multi-start, as the settings ask.
    void findStartingOptimum();
    // The search in rounds, from the starting optimum.
    float searchInRounds();
    // Calls body(i, storage) for every i in [0, count), on the runner's
    // threads and on this one, which would otherwise wait, as the order of
    // one thread has it compute too; returns when every call has ended.
    // `storage` is the calling thread's own for as long as the call lasts.
    // The calls must not throw.
    void forEachAlsoHere(int count, const std::function<void(int, RoundStorage&)>& body);
    // Adopts a centre rotation with the centre of its best translation cube
    // as the optimum (its error `error`, below optimalError), says so, and
    // refines it by ICP.
    void adoptCentre(const Rotation3& rotation, const TranslationCube& best, float error);
    // Refines the optimal pose by ICP and adopts the refined pose when its
    // error is strictly below optimalError; gives whether it did.
    bool refineOptimum(double& seconds);
    // The split of `node`: the one prepared ahead when there is one, else
    // its eight children prepared now (cubes, ball tests, centre rotations,
    // rotated data; no bound yet).
    RotationSplit& splitOf(const RotationCube& node);
    // Bounds child k of `split` in the order and against the optimum of a
    // one-thread search: its centre's best translation (adopted when it
    // beats the optimum, then refined) and its lower bound over the whole
    // child. False, with nothing evaluated, for a child wholly outside the
    // ball of radius pi.
    bool boundChild(RotationSplit& split, int k);
    // The lower bound of `child` of `split`, settled from the current optimum
    // (and raised to the parent's with childBoundAtLeastParent).
    float lowerBoundOf(RotationSplit& split, RotationChild& child);
    // With several threads: hands the other threads, to compute ahead from
    // the current optimum, every bound of `split` from child `first` on that
    // has no result from this optimum yet (the upper bound of `first` itself
    // only when `withFirstUpper`), and those of the splits of the next cubes
    // in queue order. Returns at once.
    void speculate(RotationSplit& split, int first, bool withFirstUpper);
    void request(RotationChild& child, BoundSearch& search, float start);
    // The result of `search` for `child` from the current optimum: the one
    // computed ahead when it started from that very value (waiting for it
    // when it is being computed), else computed now.
    TranslationSearchResult settle(RotationChild& child, BoundSearch& search);
    // Blocks until no computation ahead is left running.
    void waitForSpeculation();
    // Takes back the split's searches handed out and not begun; false when
    // one is being computed, so the split cannot be reused yet.
    bool reclaim(RotationSplit& split);
    // The inputs of a translation search of `points` from the optimum `start`.
    TranslationSearchInput inputFor(const Point3* points, const float* radii, float start) const;
    // Adds a search the walk goes on with to the statistics.
    void countSearch(const TranslationSearchResult& result);

    const DistanceGrid& grid_;
    const Point3* dataPoints_;
    int32_t dataCount_;
    RotationCube initialRotation_;
    TranslationCube initialTranslation_;
    float mseThreshold_;
    bool useSeed_;
    bool multiStart_;
    double seedRotation_[3][3] = {};
    double seedTranslation_[3] = {};
    float trimFraction_;
    bool trimEnabled_;
    bool honestBounds_;
    bool strict_;
    double strictMargin_ = 0.0;  // with strict_: see StrictCertificate.h
    DistanceGrid::OutsideLowering outside_{};
    bool childBoundAtLeastParent_;
    bool lowerBoundFirst_;
    bool batched_;
    bool parallelIcp_;
    int startIcpIterations_;
    bool estimateTrim_;
    float overlapDistance_;
    bool toleranceFollowsTrim_;
    TrimEstimate trimEstimate_;
    int32_t inlierCount_ = 0;
    float sseThreshold_ = 0.0f;
    SearchObserver silent_;
    SearchObserver& observer_;
    const std::atomic<bool>* stop_;  // the observer's stop flag, or null
    ParallelRunner runner_;
    // The open rotation cubes, a binary heap in cube order.
    std::vector<RotationCube> queue_;
    // Splits prepared ahead, and how many cubes of the queue beyond the one
    // being split are prepared and bounded ahead (none with one thread).
    std::vector<std::unique_ptr<RotationSplit>> splits_;
    int splitsAhead_ = 0;
    uint64_t batch_ = 0;
    // Computations ahead handed out and not yet ended.
    std::atomic<int> outstanding_{0};
    // In rounds: one for the search's own thread, then one for each other.
    std::vector<RoundStorage> roundStorage_;

    std::vector<float> dataNorms_;
    std::vector<std::vector<float>> rotationRadii_;  // one row per cube level
    // Per-point distances of the error or bound being computed, and the
    // translation queue's storage; the ICP scoring shares the distances.
    TranslationScratch scratch_;
    TrimmedIcp icp_;
};

}  // namespace cloudreg
