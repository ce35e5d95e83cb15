#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cloudreg/Model.h"
#include "cloudreg/Point3.h"
#include "cloudreg/RigidTransform.h"
#include "cloudreg/Settings.h"

namespace cloudreg {

/// A rigid pose in double precision: model ~ rotation * data + translation.
struct Pose {
    double rotation[3][3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};  ///< row-major
    double translation[3] = {0.0, 0.0, 0.0};
};

/// The pose as one transform, and back (exact copies).
inline RigidTransform transformOf(const Pose& pose) { return rigidTransform(pose.rotation, pose.translation); }
inline Pose poseOf(const RigidTransform& transform) {
    Pose pose;
    for (size_t r = 0; r < 3; ++r) {
        for (size_t c = 0; c < 3; ++c) {
            pose.rotation[r][c] = transform[r][c];
        }
        pose.translation[r] = transform[r][3];
    }
    return pose;
}

/// Why the search ended; either way, no pose in the searched cubes has an
/// error below `lowerBound` (within what the distance grid resolves).
enum class StopReason {
    ToleranceMet,      ///< error - lowerBound fell to epsilon or below
    AllCubesRuledOut,  ///< every rotation cube was ruled out: nothing can beat the error
    StoppedEarly       ///< the observer asked to stop (a time limit, an interrupt): see provenLowerBound
};

/// Counts of the work a registration did. They never influence the search.
struct SearchStatistics {
    int64_t rotationCubesProcessed = 0;     ///< taken off the rotation queue and split
    int64_t rotationCubesEvaluated = 0;     ///< children bounded (inside the ball of radius pi)
    int64_t translationSearches = 0;        ///< inner searches run, two per rotation child
    int64_t translationCubesEvaluated = 0;  ///< translation children bounded
    int64_t gridLookups = 0;                ///< distance grid lookups of searches and ICP scoring
};

/// How the separation (SearchSettings::separation) ended.
enum class SeparationEnd {
    NotRun,       ///< the option was off
    GoalReached,  ///< every pose beyond the angle has an error of at least the goal
    Ambiguous,    ///< a pose beyond the angle fits within the ambiguity factor of the answer
    BudgetSpent,  ///< separationCubeBudget cubes were split first (or one too small to split stayed open)
    StoppedEarly  ///< the observer or its stop flag asked to stop
};

/// What the separation proved: errors are trimmed sums of squared grid
/// distances, as RegistrationResult::error.
struct SeparationResult {
    SeparationEnd end = SeparationEnd::NotRun;
    double angle = 0.0;  ///< radians: poses whose rotation differs from the answer's by more than this
    /// No pose beyond the angle, with any translation of the cube, has an
    /// error below this (never above `goal`).
    float lowerBound = 0.0f;
    float goal = 0.0f;    ///< what the bound had to reach (see SearchSettings::separation)
    float floor = 0.0f;   ///< the floor of the goal and of the ambiguity: a quarter cell squared per counted point
    bool proven = false;  ///< lowerBound reached goal
    /// A pose beyond the angle was found below the goal. An unproven
    /// separation is not called ambiguous: lowerBound and proven say how
    /// far it got.
    bool ambiguous = false;
    /// The pose of lowest error found beyond the angle (by the ICP from the
    /// other starts, or at a cube's centre, refined by ICP where the
    /// refinement stayed beyond it).
    bool hasRunnerUp = false;
    Pose runnerUp;
    float runnerUpError = 0.0f;
    double runnerUpAngle = 0.0;  ///< radians from the answer's rotation
    /// With SearchSettings::strict: the bound for the exact distances, as
    /// RegistrationResult::exactLowerBound is the search's.
    double exactLowerBound = 0.0;
    int answersReplaced = 0;             ///< better answers it found beyond the angle
    int64_t rotationCubesProcessed = 0;  ///< split, over every start
    int64_t rotationCubesEvaluated = 0;  ///< children bounded
    int64_t translationSearches = 0;
};

/// With SearchSettings::estimateTrim: what the data showed of their overlap
/// with the model, and the trim fraction the search ran with.
struct TrimEstimate {
    /// The overlap was measured: the best start fitted far worse than the
    /// tolerance (SearchSettings::estimateTrim). Otherwise
    /// the first guess held throughout.
    bool made = false;
    /// Fraction of the data points within overlapDistance of the model at
    /// the best start refined on the better half of the points.
    float overlap = 0.0f;
    /// Point units: the distance within which a point counted as on the
    /// model (overlapDistance, or a cell's diagonal if more).
    float overlapDistance = 0.0f;
    bool changed = false;  ///< the trim was replaced by the one chosen from the overlap
    /// The overlap was too small to trust: the start may be a wrong pose.
    bool overlapTooSmall = false;
    float trimFraction = 0.0f;  ///< the trim the search ran with
    float mseThreshold = 0.0f;  ///< the tolerance per counted point it ran with
};

struct RegistrationResult {
    Pose pose;                ///< the best pose found, refined by ICP where that helped
    float error = 0.0f;       ///< its trimmed sum of squared grid distances, squared point units
    float lowerBound = 0.0f;  ///< the bound at the stop (of the cube taken last, or of the last child bounded)
    /// What the search has shown at its stop: no pose of the searched cubes
    /// has an error below this. The smallest lower bound of every rotation
    /// cube not ruled out (those still queued, and those too small to split
    /// that were set aside), and never above `error`. Unlike `lowerBound` it
    /// also holds when the search ran out of cubes or was stopped early, so
    /// `error - provenLowerBound` is a gap the search has proven.
    float provenLowerBound = 0.0f;
    float epsilon = 0.0f;  ///< the stop tolerance: mseThreshold * inlierCount
    StopReason stoppedBy = StopReason::ToleranceMet;
    /// With SearchSettings::strict only (otherwise 0): the proof for the
    /// exact distances from the data points to their nearest model points.
    double exactError = 0.0;  ///< trimmed sum of squared exact distances at `pose`
    /// No pose of the searched cubes has an exact trimmed error below this.
    double exactLowerBound = 0.0;
    /// Point units: how much a per-point grid distance may exceed the exact one.
    double strictMargin = 0.0;
    /// With SearchSettings::separation: how far the answer stands apart.
    SeparationResult separation;
    int32_t dataCount = 0;    ///< data points registered
    int32_t inlierCount = 0;  ///< data points that enter every error sum
    TrimEstimate trimEstimate;
    double seconds = 0.0;  ///< processor seconds of the registration
    SearchStatistics statistics;
};

/// Where the search stands, for SearchObserver::keepSearching.
struct SearchState {
    int64_t rotationCubesProcessed = 0;
    float error = 0.0f;       ///< the best error so far
    float lowerBound = 0.0f;  ///< what is proven so far: see RegistrationResult::provenLowerBound
    float epsilon = 0.0f;     ///< the stop tolerance
};

/// Where the separation stands, for SearchObserver::keepSeparating.
struct SeparationState {
    int64_t rotationCubesProcessed = 0;
    float error = 0.0f;       ///< the answer's error
    float lowerBound = 0.0f;  ///< what is proven so far beyond the angle
    float goal = 0.0f;
};

/// What the search reports as it goes. Every member does nothing by default;
/// override the ones you want. The calls come from the registering thread,
/// in the order of the search. Errors are trimmed sums of squared grid
/// distances; seconds are processor seconds.
class SearchObserver {
public:
    virtual ~SearchObserver() = default;
    /// The error of the identity pose, before anything else.
    virtual void initialError(float /*error*/) {}
    /// The first ICP refinement, from the identity, lowered the error to `error`.
    virtual void firstIcpImproved(float /*error*/, double /*seconds*/, const Pose& /*pose*/) {}
    /// The seed pose (SearchSettings::useSeed), scored and refined, beat the
    /// first ICP's error; the search starts from it. With
    /// SearchSettings::multiStartIcp, once more after all the starts have been
    /// refined (on the search's threads), with the error of the one adopted:
    /// the lowest, the first in the fixed order on a tie, so the same at any
    /// thread count.
    virtual void seedImproved(float /*error*/) {}
    /// The centre of a rotation cube with its best translation beat the best error.
    virtual void centreImproved(float /*error*/) {}
    /// The ICP refinement of such a centre pose lowered the error further.
    virtual void icpImproved(float /*error*/, double /*seconds*/) {}
    /// SearchSettings::estimateTrim replaced the trim, and the search begins
    /// again: from here on every error counts `inlierCount` points. The
    /// best pose so far, refined again at that trim, follows as icpImproved.
    virtual void trimChosen(const TrimEstimate& /*estimate*/, int32_t /*inlierCount*/) {}
    /// Every 100 rotation cubes: the lower bound and level of the cube taken next.
    virtual void progress(float /*lowerBound*/, int /*level*/) {}
    /// An SVD inside an ICP step did not converge in 30 iterations; the step
    /// went on with the matrices as computed.
    virtual void svdNotConverged() {}
    /// Asked each time a rotation cube comes off the queue, a few hundred to
    /// many thousand times a second: false stops the search there, with the
    /// best pose so far and StopReason::StoppedEarly. Keep it cheap.
    virtual bool keepSearching(const SearchState& /*state*/) { return true; }
    /// A flag the search reads while it works, from any of its threads, for
    /// a stop that cannot wait for the next rotation cube (a signal handler
    /// or a timer may set it): once it is true the search stops within a
    /// fraction of a second, as if keepSearching had said so, and whatever
    /// it was bounding at that moment is given up. Null (the default): only
    /// keepSearching stops it. Asked once, before the search.
    virtual const std::atomic<bool>* stopFlag() { return nullptr; }
    /// Asked between batches of the separation's cubes (a few to a few
    /// hundred times a second): false ends it there, unproven, with
    /// SeparationEnd::StoppedEarly. By default it asks keepSearching, so
    /// that a time limit or interrupt ends it as it ends the search; the
    /// stop flag ends it too.
    virtual bool keepSeparating(const SeparationState& state) {
        SearchState search;
        search.rotationCubesProcessed = state.rotationCubesProcessed;
        search.error = state.error;
        search.lowerBound = state.lowerBound;
        return keepSearching(search);
    }
    /// The separation found a pose beyond its angle with a lower error than
    /// the answer (after ICP); it becomes the answer and the separation starts again.
    virtual void separationImproved(float /*error*/) {}
    /// The search ended; `result` is final but for its time.
    virtual void stopped(const RegistrationResult& /*result*/) {}
};

/// The checks registerCloud makes of the data cloud, for a caller that wants
/// to report a bad cloud before it builds the model: throws InvalidCloud for
/// an empty cloud, more than 2^31 - 1 points or a coordinate that is not
/// finite or beyond 1e12 in magnitude.
void checkDataPoints(const Point3* data, size_t count);
/// The same, and the data against the model's points and the search
/// settings: without trimming, data that span far more than the model leave
/// every pose an error whose single-precision spacing exceeds the stop
/// tolerance (mseThreshold * inliers), which no search could then meet;
/// such data are refused with InvalidCloud ("data"), naming the point
/// farthest from the rest. registerCloud makes this check too.
void checkDataPoints(const Point3* data, size_t count, const Point3* model, size_t modelCount,
                     const SearchSettings& settings);

/// A registration's data and search settings that passed every check made
/// before a search, with the inlier count they give: made by
/// checkRegistration only. It borrows the data, which must outlive it unchanged.
class CheckedRegistration {
public:
    const Point3* data() const { return data_; }
    size_t count() const { return count_; }
    const SearchSettings& settings() const { return settings_; }
    /// The data points that enter every error sum (inlierCountFor), at least 1.
    int32_t inlierCount() const { return inlierCount_; }

private:
    friend CheckedRegistration checkRegistration(const Point3* data, size_t count, const Point3* model,
                                                 size_t modelCount, const SearchSettings& settings);
    CheckedRegistration(const Point3* data, size_t count, const SearchSettings& settings, int32_t inlierCount)
        : data_(data), count_(count), settings_(settings), inlierCount_(inlierCount) {}

    const Point3* data_;
    size_t count_;
    SearchSettings settings_;
    int32_t inlierCount_;
};

/// Every check a registration makes before it searches, each once and in
/// this order: the search settings (checkSearchSettings), the data cloud
/// (checkDataPoints), the trim against the data count (checkInlierCount),
/// the model cloud and the data against it (checkDataPoints with the model).
/// Throws the first InvalidSetting or InvalidCloud found. A program calls it
/// to report bad input before it builds the model, and hands the result to
/// registerCloud, which checks nothing again.
CheckedRegistration checkRegistration(const Point3* data, size_t count, const Point3* model, size_t modelCount,
                                      const SearchSettings& settings);

/// Registers the checked data against `model` (whose points they were
/// checked against) and returns the best pose of the searched cubes with its
/// proof. Thread-safe: the model is only read.
RegistrationResult registerCloud(const Model& model, const CheckedRegistration& checked,
                                 SearchObserver* observer = nullptr);
/// The same after checkRegistration against the model's points: throws
/// InvalidSetting for unusable search settings (or a trim fraction that
/// keeps no point), InvalidCloud for an empty data cloud, more than
/// 2^31 - 1 points, a coordinate that is not finite or beyond 1e12 in
/// magnitude, or data the model's extent leaves unresolvable.
RegistrationResult registerCloud(const Model& model, const Point3* data, size_t count,
                                 const SearchSettings& settings = SearchSettings{}, SearchObserver* observer = nullptr);
inline RegistrationResult registerCloud(const Model& model, const std::vector<Point3>& data,
                                        const SearchSettings& settings = SearchSettings{},
                                        SearchObserver* observer = nullptr) {
    return registerCloud(model, data.data(), data.size(), settings, observer);
}

}  // namespace cloudreg
