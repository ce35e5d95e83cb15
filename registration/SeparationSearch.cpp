#include "registration/SeparationSearch.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "distance/PooledDistances.h"
#include "matrix/RigidMatrices.h"
#include "registration/CentreRotation.h"
#include "registration/Cubes.h"
#include "registration/RotationRounds.h"
#include "registration/TranslationSearch.h"

namespace cloudreg {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Cubes split per batch: 256 children, enough to keep every thread of a large
// machine busy, few enough that an ambiguous answer is seen soon. Fixed, so
// that the batches, and with them the result, do not depend on the threads.
constexpr int kBatchCubes = 32;

// The centre rotation is computed in single precision, and its angle from
// the answer in double from it: a cube is set aside only when it lies within
// the angle by more than this, so that rounding never sets aside a rotation
// beyond it.
constexpr double kAngleSlack = 1e-5;

// The translation searches stop within this fraction of the goal. A lower
// bound search starts a tolerance above the goal, so that a child whose
// translations all reach the goal comes back with a bound at or above it and
// is ruled out, instead of a hair below it and split again and again.
constexpr float kToleranceOfGoal = 0.01f;

// Once a child's bound search finds a value below the goal, the child is
// split whatever its bound; its bound is then wanted only roughly, for the
// order of the search and for what it has proven so far, to within this
// share of the goal.
constexpr float kLooseShareOfGoal = 0.5f;

// A centre's best translation is needed only roughly: it is a start for the
// ICP, which scores the runner-up where it stays beyond the angle.
constexpr float kCentreTolerance = 0.05f;

// The coarsest pooled view of the grid: blocks of 16 cells a side.
constexpr int kCoarsestShift = 4;
// A level's lower bounds read the coarsest view whose blocks' diagonal is at
// most this share of the level's median rotation radius.
constexpr double kBlockShareOfRadius = 0.25;
// The subset bound, a first try meant for cubes far from any fit, reads a
// view of blocks up to four times the median radius: where it fails, the
// whole bound follows on the finer view anyway (bench/README.md, "The
// separation", has what it saves).
constexpr double kSubsetBlockShareOfRadius = 4.0;
// A level's lower bounds split no translation cube narrower than this share
// of its median rotation radius: below it the rotations' slack dominates the
// bound, and splitting the rotation cube tightens it sooner. Without it a
// cube of wide rotations would have its whole translation cube searched down
// to a fineness its rotations cannot use. The share was chosen on the
// benchmark's figures (bench/README.md, "The separation").
constexpr double kTranslationShareOfRadius = 0.25;

// The subset bound: every fourth point, for clouds of at least this many.
constexpr int kSubsetStride = 4;
constexpr int kSmallestSubsetCloud = 64;

// The quarter, half and three-quarter turns about the data's principal axes,
// composed with the answer: where a shape with a symmetry, or nearly one,
// has its other fits.
constexpr int kTurnsPerAxis = 3;

// One child of a split cube, with what its bound searches found.
struct SeparationChild {
    RotationCube cube{};
    Rotation3 rotation{};
    double centreAngle = 0.0;  // radians from the answer's rotation
    float parentBound = 0.0f;
    float bound = 0.0f;  // the lower bound, raised to the parent's
    TranslationSearchResult lower{};
    TranslationSearchResult upper{};
    bool upperSearched = false;
    bool abandoned = false;
    int64_t translationSearches = 0;
};

void copyRotation(const RigidTransform& from, double to[3][3]) {
    for (size_t r = 0; r < 3; ++r) {
        for (size_t c = 0; c < 3; ++c) to[r][c] = from[r][c];
    }
}

// The rotation of `angle` about the unit vector (x, y, z).
DenseMatrix axisRotation(double x, double y, double z, double angle) {
    DenseMatrix r(3, 3);
    axisAngleRotation(x, y, z, std::cos(angle), std::sin(angle), r.data);
    return r;
}

// The angle-axis vector of a rotation (length 0 to pi), from its
// antisymmetric part, or near a half turn, where that vanishes, from R + I.
void angleAxisOf(const double r[3][3], double out[3], double& angle) {
    const double identity[3][3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
    angle = rotationAngleBetween(r, identity);
    double axis[3] = {r[2][1] - r[1][2], r[0][2] - r[2][0], r[1][0] - r[0][1]};
    const double length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    if (angle > kPi - 1e-3 || !(length > 1e-12)) {
        // R + I is 2 a a^T at a half turn: its largest column is along a,
        // signed as the antisymmetric part says.
        int column = 0;
        for (int c = 1; c < 3; ++c) {
            if (r[c][c] > r[column][column]) column = c;
        }
        double along[3] = {r[0][column], r[1][column], r[2][column]};
        along[column] += 1.0;
        const double dot = along[0] * axis[0] + along[1] * axis[1] + along[2] * axis[2];
        for (int i = 0; i < 3; ++i) axis[i] = dot < 0.0 ? -along[i] : along[i];
    }
    const double norm = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    for (int i = 0; i < 3; ++i) out[i] = norm > 0.0 ? axis[i] / norm * angle : 0.0;
}

bool withinCube(const double v[3], const float min[3], float width) {
    for (int i = 0; i < 3; ++i) {
        const double low = static_cast<double>(min[i]);
        if (!(v[i] >= low && v[i] <= low + static_cast<double>(width))) return false;
    }
    return true;
}

}  // namespace

double rotationAngleBetween(const double a[3][3], const double b[3][3]) {
    double squares = 0.0;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            const double d = a[r][c] - b[r][c];
            squares += d * d;
        }
    }
    const double half = std::sqrt(squares) / (2.0 * std::sqrt(2.0));
    return 2.0 * std::asin(std::min(1.0, half));
}

// The separation's state across its rounds: one round per answer, a new one
// whenever a better answer is found beyond the angle.
class SeparationSearch {
public:
    SeparationSearch(RegistrationSolver& solver, const SearchSettings& settings)
        : solver_(solver),
          angle_(static_cast<double>(settings.separationAngle)),
          budget_(settings.separationCubeBudget) {}

    SeparationResult run();

private:
    // Separates the current optimum; true when it found a better one and
    // the separation has to start again.
    bool round(SeparationResult& result);
    // The ICP from poses where other fits of a shape lie; true when one beat
    // the answer and was made the answer.
    bool refineOtherStarts(SeparationResult& result);
    // Splits `nodes` into their children beyond the answer's angle (those
    // wholly within it set aside) and bounds them on every thread.
    void boundChildren(const std::vector<RotationCube>& nodes, float goal);
    // Whether a bound over every kSubsetStride-th point alone rules the child
    // out (its bound is then in child.bound): a quarter of the lookups, and
    // enough for a cube far from every good fit.
    bool ruledOutOnSubset(const Point3* points, const float* radii, float goal, float tolerance,
                          TranslationScratch& scratch, SeparationChild& child) const;
    // A pose from the ICP or a centre: made the answer when it beats it
    // (true), kept as the runner-up when it lies beyond the angle and beats
    // the runner-up so far.
    bool offer(const RigidTransform& pose, float error, SeparationResult& result);
    // Whether a pose lies within the searched rotation and translation cubes.
    bool searched(const RigidTransform& pose) const;
    // The centre of a child that scored below the goal, refined by ICP.
    bool considerCentre(const SeparationChild& child, SeparationResult& result);
    const PooledDistances* pooledFor(int level);
    TranslationSearchInput inputFor(const Point3* points, int count, int inliers, const float* radii, float start,
                                    float tolerance) const {
        const RegistrationSolver& s = solver_;
        const bool trim = s.trim_.enabled && inliers < count;
        return TranslationSearchInput{
            s.grid_, points,    count,       inliers,          trim,      radii, s.initialTranslation_,
            start,   tolerance, s.stopFlag_, radii != nullptr, s.outside_};
    }

    RegistrationSolver& solver_;
    double angle_;
    int64_t budget_;
    double answer_[3][3] = {};
    float answerError_ = 0.0f;
    float runnerUpError_ = kInfinity;
    RotationRounds rounds_;
    std::vector<SeparationChild> children_;
    // Coarser views of the grid, block sides 2, 4, 8 and 16 cells, and per
    // rotation level the one its lower bounds read (null: the grid) and the
    // narrowest translation cube they split.
    std::vector<std::unique_ptr<PooledDistances>> pooled_;
    std::vector<const PooledDistances*> pooledForLevel_;
    std::vector<const PooledDistances*> subsetPooledForLevel_;  // the subset bound's, coarser
    std::vector<float> narrowestSplit_;
};

SeparationResult SeparationSearch::run() {
    SeparationResult result;
    result.angle = angle_;
    const float cell = static_cast<float>(1.0 / solver_.grid_.scale);
    result.floor = static_cast<float>(solver_.trim_.inliers) * (0.25f * cell * cell);
    while (round(result)) {
    }
    result.proven = result.end == SeparationEnd::GoalReached;
    result.ambiguous = result.end == SeparationEnd::Ambiguous;
    return result;
}

const PooledDistances* SeparationSearch::pooledFor(int level) {
    // Built when the bound first needs them, each level from the one before.
    if (pooled_.empty()) {
        pooled_.push_back(std::make_unique<PooledDistances>(solver_.grid_, solver_.runner_));
        while (static_cast<int>(pooled_.size()) < kCoarsestShift) {
            pooled_.push_back(std::make_unique<PooledDistances>(*pooled_.back(), solver_.runner_));
        }
    }
    while (static_cast<int>(pooledForLevel_.size()) <= level) {
        const size_t row = pooledForLevel_.size();
        // The median of the level's rotation radii: how far the cube moves a
        // typical point.
        std::vector<float> radii(solver_.rotationRadii_[row]);
        const size_t middle = radii.size() / 2;
        std::nth_element(radii.begin(), radii.begin() + static_cast<std::ptrdiff_t>(middle), radii.end());
        const double median = static_cast<double>(radii[middle]);
        const PooledDistances* chosen = nullptr;
        const PooledDistances* coarse = nullptr;
        for (const std::unique_ptr<PooledDistances>& view : pooled_) {
            if (view->blockSide() * 1.7320508 <= kBlockShareOfRadius * median) {
                chosen = view.get();
            }
            if (view->blockSide() * 1.7320508 <= kSubsetBlockShareOfRadius * median) {
                coarse = view.get();
            }
        }
        pooledForLevel_.push_back(chosen);
        subsetPooledForLevel_.push_back(coarse);
        narrowestSplit_.push_back(static_cast<float>(kTranslationShareOfRadius * median));
    }
    return pooledForLevel_[static_cast<size_t>(level)];
}

bool SeparationSearch::ruledOutOnSubset(const Point3* points, const float* radii, float goal, float tolerance,
                                        TranslationScratch& scratch, SeparationChild& child) const {
    const RegistrationSolver& s = solver_;
    const int count = s.dataCount_;
    const int subsetCount = (count + kSubsetStride - 1) / kSubsetStride;
    // The inlierCount smallest of all the points hold at least this many of
    // the subset's, whose squares sum to no less than the smallest this many
    // of the subset's: a bound over the subset is a bound over all.
    const int subsetInliers = s.trim_.inliers - (count - subsetCount);
    if (count < kSmallestSubsetCloud || subsetInliers < 1) {
        return false;
    }
    std::vector<Point3> subset(static_cast<size_t>(subsetCount));
    std::vector<float> subsetRadii(static_cast<size_t>(subsetCount));
    for (int i = 0; i < subsetCount; ++i) {
        subset[static_cast<size_t>(i)] = points[i * kSubsetStride];
        subsetRadii[static_cast<size_t>(i)] = radii[i * kSubsetStride];
    }
    TranslationSearchInput input =
        inputFor(subset.data(), subsetCount, subsetInliers, subsetRadii.data(), goal + tolerance, tolerance);
    input.pooled = subsetPooledForLevel_[static_cast<size_t>(child.cube.level)];
    input.narrowestSplit = narrowestSplit_[static_cast<size_t>(child.cube.level)];
    input.looseBelow = goal;
    input.looseTolerance = kLooseShareOfGoal * goal;
    const TranslationSearchResult found = searchTranslation(input, scratch);
    ++child.translationSearches;
    child.abandoned = child.abandoned || found.abandoned;
    if (found.abandoned) {
        return false;
    }
    child.bound = found.bestError;
    return found.bestError >= goal;
}

void SeparationSearch::boundChildren(const std::vector<RotationCube>& nodes, float goal) {
    RegistrationSolver& s = solver_;
    children_.clear();
    for (const RotationCube& node : nodes) {
        for (int k = 0; k < 8; ++k) {
            RoundChild split;
            if (!childInBall(node, k, split)) {
                continue;
            }
            SeparationChild child;
            child.cube = split.cube;
            child.rotation = split.rotation;
            child.parentBound = node.lowerBound;
            double centreMatrix[3][3];
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) centreMatrix[r][c] = static_cast<double>(child.rotation.m[r][c]);
            }
            child.centreAngle = rotationAngleBetween(centreMatrix, answer_);
            // No rotation of the cube is farther than this from its centre's.
            const double radius = std::min(kPi, static_cast<double>(child.cube.width * 0.5f) * 1.732050808);
            if (child.centreAngle + radius + kAngleSlack <= angle_) {
                continue;  // every rotation within the angle: not another pose
            }
            // Grown here, on this thread, before the bounds read them.
            s.radiiForLevel(child.cube.level);
            pooledFor(child.cube.level);
            children_.push_back(child);
        }
    }
    const int count = s.dataCount_;
    const float tolerance = kToleranceOfGoal * goal;
    s.runner_.forEach(static_cast<int>(children_.size()), [&](int i) {
        SeparationChild& child = children_[static_cast<size_t>(i)];
        std::vector<Point3> points(static_cast<size_t>(count));
        TranslationScratch scratch;
        rotatePoints(child.rotation, s.dataPoints_, points.data(), count);
        const float* radii = s.rotationRadii_[static_cast<size_t>(child.cube.level)].data();
        if (!ruledOutOnSubset(points.data(), radii, goal, tolerance, scratch, child) && !child.abandoned) {
            TranslationSearchInput lower =
                inputFor(points.data(), count, s.trim_.inliers, radii, goal + tolerance, tolerance);
            lower.pooled = pooledForLevel_[static_cast<size_t>(child.cube.level)];
            lower.narrowestSplit = narrowestSplit_[static_cast<size_t>(child.cube.level)];
            lower.looseBelow = goal;
            lower.looseTolerance = kLooseShareOfGoal * goal;
            child.lower = searchTranslation(lower, scratch);
            ++child.translationSearches;
            child.abandoned = child.lower.abandoned;
            // The subset's bound holds too, and may be the higher.
            child.bound = std::max(child.bound, child.lower.bestError);
        }
        // The parent's rotations hold the child's, so its bound holds here too.
        child.bound = std::max(child.bound, child.parentBound);
        // The centre is scored only where it can be a runner-up: beyond the
        // angle, in a cube that is not ruled out and no wider than the angle
        // (a wider cube's centre is a rough guess, and costly to score).
        if (!child.abandoned && child.bound < goal && child.centreAngle > angle_ &&
            static_cast<double>(child.cube.width) * 0.8660254 <= angle_) {
            child.upper = searchTranslation(inputFor(points.data(), count, s.trim_.inliers, nullptr, goal,
                                                     kCentreTolerance * goal),
                                            scratch);
            ++child.translationSearches;
            child.upperSearched = true;
            child.abandoned = child.upper.abandoned;
        }
    });
}

bool SeparationSearch::searched(const RigidTransform& pose) const {
    const RegistrationSolver& s = solver_;
    const TranslationCube& moves = s.initialTranslation_;
    const float moveMin[3] = {moves.minX, moves.minY, moves.minZ};
    const double t[3] = {pose[0][3], pose[1][3], pose[2][3]};
    if (!withinCube(t, moveMin, moves.width)) {
        return false;
    }
    double matrix[3][3];
    copyRotation(pose, matrix);
    double vector[3];
    double angle = 0.0;
    angleAxisOf(matrix, vector, angle);
    const RotationCube& turns = s.initialRotation_;
    const float turnMin[3] = {turns.minX, turns.minY, turns.minZ};
    if (withinCube(vector, turnMin, turns.width)) {
        return true;
    }
    // The same rotation the other way round (angle - 2 pi about the axis),
    // and at a half turn the opposite axis: a cube reaching beyond the ball
    // of radius pi may hold the rotation only there.
    if (angle > 0.0) {
        const double otherWay = (angle - 2.0 * kPi) / angle;
        const double opposite[3] = {vector[0] * otherWay, vector[1] * otherWay, vector[2] * otherWay};
        const double reversed[3] = {-vector[0], -vector[1], -vector[2]};
        return withinCube(opposite, turnMin, turns.width) ||
               (angle > kPi - 1e-6 && withinCube(reversed, turnMin, turns.width));
    }
    return false;
}

bool SeparationSearch::offer(const RigidTransform& pose, float error, SeparationResult& result) {
    RegistrationSolver& s = solver_;
    // A pose outside the searched cubes (a turn, or an ICP that slid out of
    // them) is one the caller ruled out: neither an answer nor a runner-up.
    if (!searched(pose)) {
        return false;
    }
    // Better than the answer, wherever it lies: the new answer, refined on
    // to convergence when its start's refinement was cut short (and kept as
    // it was if that slides it out of the searched cubes or fits worse).
    if (answerError_ > error) {
        RigidTransform best = pose;
        if (s.settings_.startIcpIterations > 0) {
            RigidTransform refinedPose = pose;
            const float refined = s.refineWithIcp(refinedPose);
            if (error > refined && searched(refinedPose)) {
                error = refined;
                best = refinedPose;
            }
        }
        s.optimum_.error = error;
        s.optimum_.pose = best;
        s.stop_.provenLowerBound = std::min(s.stop_.provenLowerBound, error);
        ++result.answersReplaced;
        s.observer_.separationImproved(error);
        return true;
    }
    double matrix[3][3];
    copyRotation(pose, matrix);
    const double angle = rotationAngleBetween(matrix, answer_);
    if (angle > angle_ && runnerUpError_ > error) {
        runnerUpError_ = error;
        result.hasRunnerUp = true;
        result.runnerUpError = error;
        result.runnerUpAngle = angle;
        result.runnerUp = poseOf(pose);
    }
    return false;
}

bool SeparationSearch::refineOtherStarts(SeparationResult& result) {
    RegistrationSolver& s = solver_;
    const int count = s.dataCount_;
    // The data's principal axes, from the covariance about its centroid.
    double centroid[3] = {0.0, 0.0, 0.0};
    for (int i = 0; i < count; ++i) {
        centroid[0] += static_cast<double>(s.dataPoints_[i].x);
        centroid[1] += static_cast<double>(s.dataPoints_[i].y);
        centroid[2] += static_cast<double>(s.dataPoints_[i].z);
    }
    for (double& c : centroid) c /= static_cast<double>(count);
    DenseMatrix covariance(3, 3);
    for (int i = 0; i < count; ++i) {
        const double d[3] = {static_cast<double>(s.dataPoints_[i].x) - centroid[0],
                             static_cast<double>(s.dataPoints_[i].y) - centroid[1],
                             static_cast<double>(s.dataPoints_[i].z) - centroid[2]};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) covariance.data[r][c] += d[r] * d[c];
        }
    }
    DenseMatrix u;
    DenseMatrix w;
    DenseMatrix v;
    const int svdFailures = covariance.svd(u, w, v);
    // Each turn about a principal axis is applied before the answer, and
    // keeps the data's centroid where the answer puts it.
    std::vector<RigidTransform> turns;
    if (svdFailures == 0) {
        DenseMatrix centre(3, 1);
        for (int r = 0; r < 3; ++r) centre.data[r][0] = centroid[r];
        const DenseMatrix answerRotation = rotationMatrixOf(s.optimum_.pose);
        const DenseMatrix placed = answerRotation * centre + translationMatrixOf(s.optimum_.pose);
        for (int axis = 0; axis < 3; ++axis) {
            for (int turn = 1; turn <= kTurnsPerAxis; ++turn) {
                const DenseMatrix q = axisRotation(u.data[0][axis], u.data[1][axis], u.data[2][axis],
                                                   0.5 * kPi * static_cast<double>(turn));
                const DenseMatrix rotation = answerRotation * q;
                turns.push_back(transformOf(rotation, placed - rotation * centre));
            }
        }
    }
    std::vector<StartCandidate> refined(turns.size());
    s.runner_.forEach(static_cast<int>(turns.size()), [&](int k) {
        std::vector<float> distances(static_cast<size_t>(count));
        refined[static_cast<size_t>(k)] = s.evaluateStart(turns[static_cast<size_t>(k)], distances.data());
    });
    // The multi-start's poses first, as the search began with them, then the turns.
    for (const std::vector<StartCandidate>* starts : {&s.refinedStarts_, &refined}) {
        for (const StartCandidate& start : *starts) {
            for (int i = 0; i < start.svdFailures; ++i) {
                s.observer_.svdNotConverged();
            }
            if (offer(start.pose, start.error, result)) {
                return true;
            }
        }
    }
    return false;
}

bool SeparationSearch::considerCentre(const SeparationChild& child, SeparationResult& result) {
    RegistrationSolver& s = solver_;
    const RigidTransform centre = centrePose(child.rotation, child.upper.bestCube);
    std::vector<float> distances(static_cast<size_t>(s.dataCount_));
    const StartCandidate refined = s.evaluateStart(centre, distances.data());
    for (int i = 0; i < refined.svdFailures; ++i) {
        s.observer_.svdNotConverged();
    }
    // A refinement that slid back within the angle found the answer again;
    // the centre's own pose is offered then.
    if (offer(refined.pose, refined.error, result)) {
        return true;
    }
    return offer(centre, child.upper.bestError, result);
}

bool SeparationSearch::round(SeparationResult& result) {
    RegistrationSolver& s = solver_;
    answerError_ = s.optimum_.error;
    copyRotation(s.optimum_.pose, answer_);
    runnerUpError_ = kInfinity;
    result.hasRunnerUp = false;
    result.runnerUpError = 0.0f;
    result.runnerUpAngle = 0.0;
    result.runnerUp = Pose{};
    // One threshold decides both ways: every pose beyond the angle shown to
    // reach it, or one found below it.
    const float goal = (1.0f + kSeparationAmbiguity) * answerError_ + result.floor;
    result.goal = goal;
    rounds_.restart(s.initialRotation_);

    const auto finish = [&](SeparationEnd end, float alsoOpen) {
        const float open = rounds_.empty() ? kInfinity : rounds_.front().lowerBound;
        result.lowerBound = std::min({goal, open, rounds_.setAsideBound(), alsoOpen});
        result.end = end;
        return false;
    };

    if (refineOtherStarts(result)) {
        return true;
    }
    if (!(runnerUpError_ >= goal)) {
        return finish(SeparationEnd::Ambiguous, 0.0f);
    }

    for (;;) {
        const float open = rounds_.empty() ? kInfinity : rounds_.front().lowerBound;
        // The smallest bound of the cubes too small to split, which leave the
        // heap without being ruled out.
        const float setAside = rounds_.setAsideBound();
        if (!(open < goal)) {
            // Every cube ruled out; one too small to split but not ruled out
            // leaves the goal unmet, as a spent budget does.
            return finish(setAside < goal ? SeparationEnd::BudgetSpent : SeparationEnd::GoalReached, kInfinity);
        }
        if (budget_ > 0 && result.rotationCubesProcessed >= budget_) {
            return finish(SeparationEnd::BudgetSpent, kInfinity);
        }
        SeparationState state;
        state.rotationCubesProcessed = result.rotationCubesProcessed;
        state.error = answerError_;
        state.lowerBound = std::min({goal, open, setAside});
        state.goal = goal;
        if (!s.observer_.keepSeparating(state) ||
            (s.stopFlag_ != nullptr && s.stopFlag_->load(std::memory_order_relaxed))) {
            return finish(SeparationEnd::StoppedEarly, kInfinity);
        }

        // A batch never takes the cubes split past the budget.
        const int64_t left = budget_ > 0 ? budget_ - result.rotationCubesProcessed : kBatchCubes;
        const int batch = static_cast<int>(std::min<int64_t>(kBatchCubes, left));
        const std::vector<RotationCube>& nodes =
            rounds_.take(batch, [goal](const RotationCube& next) { return next.lowerBound < goal; });
        if (nodes.empty()) {
            continue;
        }
        // Taken in queue order: the first has the smallest bound.
        const float batchBound = nodes.front().lowerBound;
        result.rotationCubesProcessed += static_cast<int64_t>(nodes.size());
        boundChildren(nodes, goal);

        for (const SeparationChild& child : children_) {
            if (child.abandoned) {
                // Bounds not known: the split cubes' own bounds still hold.
                return finish(SeparationEnd::StoppedEarly, batchBound);
            }
        }
        for (const SeparationChild& child : children_) {
            ++result.rotationCubesEvaluated;
            result.translationSearches += child.translationSearches;
            if (child.bound < goal) {
                RotationCube cube = child.cube;
                cube.lowerBound = child.bound;
                cube.upperBound = child.upperSearched ? child.upper.bestError : child.bound;
                rounds_.push(cube);
            }
        }
        // The centres in child order, as one thread would meet them.
        for (const SeparationChild& child : children_) {
            if (!child.upperSearched || !child.upper.improved || !(runnerUpError_ > child.upper.bestError)) {
                continue;
            }
            if (considerCentre(child, result)) {
                return true;  // a better answer: separated again from scratch
            }
            if (!(runnerUpError_ >= goal)) {
                return finish(SeparationEnd::Ambiguous, kInfinity);
            }
        }
    }
}

SeparationResult separateOptimum(RegistrationSolver& solver, const SearchSettings& settings) {
    SeparationSearch search(solver, settings);
    return search.run();
}

}  // namespace cloudreg
