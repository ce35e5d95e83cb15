#pragma once

#include <cstdint>

namespace cloudreg {

/// The largest thread count of a build or a search (GridSettings::threads,
/// SearchSettings::threads), and of the programs and the Python module: far
/// beyond any machine this runs on, and small enough that a typo of a few
/// extra digits is refused rather than starting millions of threads.
constexpr int32_t kMostThreads = 1024;

/// How far a seed rotation (SearchSettings::seedRotation) may be from a
/// rotation: every entry of R^T R - I within this, and det R above 0. Wide
/// enough for a rotation written out to six or seven decimals, narrow enough
/// to refuse a scaled, sheared or mirrored matrix.
constexpr double kSeedRotationTolerance = 1e-5;

/// How the distance grid finds each cell's distance. Either way a cell holds
/// the distance from its centre to the nearest centre of a cell that holds a
/// model point (the same cells, the same units, the same rounding to single
/// precision), and every lookup, bound, cache and strict certificate works on
/// both. The search's bounds are bounds of the error measured on the grid it
/// reads, so they hold on either grid; strict bounds (SearchSettings::strict)
/// hold for the exact distances to the model's points on either, with a
/// smaller margin on the exact grid.
enum class DistanceMethod : int32_t {
    /// Offsets passed on from neighbour to neighbour in two sweeps: the grid
    /// the main program builds, whose output depends on it cell for cell, and
    /// the default. Now and then a cell keeps a way a little longer than the
    /// shortest (never shorter); strict bounds measure the largest such excess
    /// once per model and widen their margin by it. The sweeps form one chain,
    /// so more threads shorten a build only about threefold; 12 bytes a cell
    /// while building.
    Propagation = 0,
    /// The exact distance of every cell to the nearest seeded cell, found by
    /// the lower envelope of parabolas along each axis in turn: never above
    /// the propagation's, equal to it wherever that one is exact, so errors
    /// and bounds read from it are at most those of the propagation's grid.
    /// Every line of every pass is independent, so a build shares out over
    /// every processor, and it holds 4 bytes a cell, the grid itself (and a
    /// bit a cell of seeds). Strict bounds measure nothing for it: its margin
    /// is what the lattice and rounding leave, with no excess.
    Exact = 1,
};

/// How the model's distance grid is built. The defaults suit a model
/// normalised into [-1, 1]^3.
struct GridSettings {
    /// Cells per axis of the cubic grid ("distTransSize"): 1 to 32767. Distances
    /// are resolved to about one cell, the side of the grid cube divided by
    /// this; memory grows with its cube (about 4 bytes a cell kept; while
    /// building, 12 with the propagation and 4 with the exact method), and a
    /// size whose build needs more than the memory the process may use (what
    /// the machine has available, and any container limit) is refused.
    int32_t gridSize = 300;
    /// Factor applied to the half extents of the model's bounding box before
    /// the grid cube is fitted around it ("distTransExpandFactor"), from
    /// 2^-23 (below it the grid is narrower than a float step of the model's
    /// coordinates) to gridSize (beyond it the whole model lies in one cell). Data points that fall outside the grid
    /// are still scored, with a coarser rule, so a factor of 2 leaves room for poses that move the data beyond the
    /// model.
    double expandFactor = 2.0;
    /// Threads of the build: 0 for every processor the process may run on,
    /// 1 for the calling thread alone (no thread is started), at most
    /// kMostThreads. The grid is the same, cell for cell, whatever the count.
    int32_t threads = 0;
    /// How each cell's distance is found (see DistanceMethod). It has no
    /// configuration-file key: the main program's grid is always the
    /// propagation's, and a caller chooses the exact one in code. A grid cache
    /// records the method and is loaded only by a model of the same one.
    DistanceMethod method = DistanceMethod::Propagation;
};

/// What the search looks for and when it may stop. Angles are in radians,
/// translations and errors in the units of the point coordinates (squared,
/// for errors). The defaults suit clouds normalised into [-1, 1]^3.
struct SearchSettings {
    /// Tolerated mean squared error per inlier ("MSEThresh"), finite and at
    /// least 1e-15, below which single-precision error sums cannot resolve it. The search stops once the best error is
    /// within mseThreshold * inlierCount of the smallest open lower bound, so it is the gap the answer's proof may
    /// leave; set it below the per-point error that tells a right alignment from a wrong one (see the README).
    float mseThreshold = 0.001f;
    /// Lower corner of the cube of rotations searched, in angle-axis space
    /// (a rotation as the vector along its axis whose length is its angle)
    /// ("rotMinX", "rotMinY", "rotMinZ"), radians, from -4 pi to 4 pi.
    float rotationMin[3] = {-3.1415927f, -3.1415927f, -3.1415927f};
    /// Edge of that cube ("rotWidth"), radians, from 0 to 8 pi. The
    /// default corner and width cover [-pi, pi]^3, which holds every rotation.
    float rotationWidth = 6.2831855f;
    /// Lower corner of the cube of translations searched ("transMinX",
    /// "transMinY", "transMinZ"), in point units, from -1e12 to 1e12, so that
    /// squared distances summed in single precision cannot overflow (point
    /// coordinates have the same limit).
    float translationMin[3] = {-1.0f, -1.0f, -1.0f};
    /// Edge of that cube ("transWidth"), point units, from 0 to 1e12.
    /// The translation found is the one that brings R * data + t onto the
    /// model, so the cube must hold it.
    float translationWidth = 2.0f;
    /// Fraction of the data points discarded as outliers ("trimFraction"):
    /// every error counts only the (1 - trimFraction) * dataCount data points
    /// closest to the model. A value below 0.001, negative ones included,
    /// switches trimming off, so that every point counts. A fraction that keeps
    /// no point (1 or above, or not a number) is refused.
    float trimFraction = 0.0f;
    /// Threads of the search: 0 for every processor the process may run on,
    /// 1 for the calling thread alone (no thread is started), at most
    /// kMostThreads. The pose, the bounds, the observer's calls and the statistics are the same, bit for
    /// bit, whatever the count; only the wall time changes.
    int32_t threads = 0;

    // Options of the search below are off by default, and a default search
    // gives the very same bytes as one without them. None has a
    // configuration-file key; a caller turns them on in code.

    /// Keeps every rotation cube's lower bound a true bound. Off, a bound
    /// (and provenLowerBound) may lie up to one tolerance above the smallest
    /// error it bounds; on, a lower-bound search returns no more than the
    /// smallest bound of its translation cubes still open, so the bounds
    /// hold exactly and may come out lower (more cubes split). Why:
    /// docs/proofs/honest-bounds.md.
    bool honestBounds = false;
    /// Raises a rotation cube's lower bound to its parent's when the
    /// parent's is higher: still a valid bound (an exact one with
    /// honestBounds), which only rules cubes out and meets the stop sooner
    /// (docs/proofs/parent-bound.md).
    bool parentBound = false;
    /// Bounds each rotation child from below first, and searches the best
    /// translation of its centre rotation only when that bound is below the
    /// best error. The skipped searches lose at most what the stop tolerance
    /// forgives (nothing with honestBounds) and every bound stays valid
    /// (docs/proofs/lower-bound-first.md); translationSearches then drops
    /// below two per child.
    bool lowerBoundFirst = false;
    /// A pose to start from, off unless useSeed (model ~ seedRotation *
    /// data + seedTranslation, row-major, in point units). The engine
    /// scores it itself on the grid, as every pose, refines it by ICP as any
    /// new best, and starts from it when that beats the identity's first
    /// ICP; otherwise it is ignored. It only lowers the starting error: the
    /// search runs and proves as always, so a wrong seed is beaten like any
    /// other pose, and a seed is never taken as a bare number. A seed whose
    /// rotation is not one (see kSeedRotationTolerance), or whose translation
    /// is not finite or beyond 1e12, is refused with InvalidSetting
    /// ("seedRotation", "seedTranslation").
    bool useSeed = false;
    double seedRotation[3][3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
    double seedTranslation[3] = {0.0, 0.0, 0.0};
    /// Off when false: before the search, the ICP also runs from each of the
    /// 23 other rotations that map a cube onto itself (translation 0), at once
    /// on the search's threads, and the search starts from the best result
    /// (the first in a fixed order on a tie, so the same at any thread count)
    /// if it beats the identity's (and the seed's). Meant for
    /// clouds centred on their centroids, where a bad first ICP is a wrong
    /// basin of rotation; like a seed it only lowers the starting error, and
    /// the search proves as always.
    bool multiStartIcp = false;
    /// Makes the proof hold for the exact distances to the model's points,
    /// not only for the grid's, and turns honestBounds on. Every grid
    /// lookup exceeds the exact distance by at most a margin m measured once
    /// per model (half a cell's diagonal per snap, the propagation's own
    /// excess, rounding), so (sqrt(provenLowerBound) - m sqrt K)^2, when
    /// positive, bounds the exact trimmed error of every searched pose over
    /// K counted points: RegistrationResult::exactLowerBound, beside the
    /// exact error of the pose found. Measuring the excess takes an exact
    /// transform of the grid once per model (none for DistanceMethod::Exact).
    /// Why: docs/proofs/strict-bounds.md.
    bool strict = false;
    /// Off when false: the rotation search works in rounds instead of one
    /// cube at a time. Each round takes the 32 open cubes of smallest
    /// bound (fewer where the stop rule or the queue leaves fewer), bounds
    /// all their children at once on every thread against the best error of
    /// the round's start, then takes the results cube by cube, child by
    /// child, on the calling thread: new best errors, with their ICP
    /// refinement there and then, and the children that stay open. Off, the
    /// search follows the order of one thread, and other threads only
    /// compute ahead of it, which leaves many of them idle on some problems.
    /// The order of the search changes, and with it the statistics, the
    /// observer's calls and, among poses within the tolerance, possibly the
    /// one found; every bound stays valid and the stopping rule is the same,
    /// and the result is the same, bit for bit, at every thread count. Every
    /// option above applies as it does without; lowerBoundFirst skips the
    /// centre search of a child whose bound is not below the best error of
    /// the round's start.
    bool batchedRotationSearch = false;
    /// Off when false: every ICP refinement spreads its nearest-point
    /// queries over the search's threads, in fixed blocks of data points.
    /// Each point's nearest model point is its own, so the pose is the same
    /// bit for bit; only the time changes. The refinements are most of a
    /// short search's time, and those run side by side (the starts of
    /// multiStartIcp, the separation's) take hundreds of iterations on one
    /// start and tens on another, so on their own the longest one sets the
    /// wall time while other threads wait. Off, a refinement runs on one
    /// thread, which the main program's search keeps: there the calling
    /// thread must not take up other work while it refines.
    bool parallelIcp = false;
    /// 0: every ICP refinement runs until it converges. Otherwise the
    /// refinements of start poses (the seed, multiStartIcp's starts, the
    /// separation's turns and centres) stop after this many iterations: they
    /// only show which basin a start falls into, and some slide on for
    /// hundreds of iterations along a wrong one. The seed or multi-start
    /// adopted as the optimum before the search is then refined until it
    /// converges, and so is a pose the separation finds better than the
    /// answer. Only upper bounds change, so every proof holds; the poses found
    /// may differ a little, and the result is the same at every thread count.
    int startIcpIterations = 0;
    /// Off when false: trimFraction is a first guess, which the search in
    /// rounds (batchedRotationSearch, which this needs) may replace, before
    /// its first round, with a trim chosen from the data's overlap with the
    /// model when its best start fits worse than three tolerances: between
    /// the first guess and kMostEstimatedTrim. A changed trim restarts the
    /// search, so all it proves holds for the trim it ends with
    /// (RegistrationResult::trimEstimate); with toleranceFollowsTrim,
    /// mseThreshold is scaled by the square of the ratio of the fractions
    /// kept. Size the translation cube for kMostEstimatedTrim. The rules and
    /// why: docs/proofs/trim-estimate.md.
    bool estimateTrim = false;
    /// With estimateTrim: point units; a data point this near the model
    /// counts as lying on it, on the grid's distances, and never less than
    /// a cell's diagonal, which a grid distance may exceed the exact one by.
    float overlapDistance = 0.02f;
    bool toleranceFollowsTrim = false;

    /// Off when false: after the search, the engine shows how far the
    /// answer stands apart from every pose whose rotation differs from the
    /// answer's by more than separationAngle, over the whole translation
    /// cube: it looks for other fits (a better one becomes the answer), then
    /// proves a lower bound on the error of every such pose, until the bound
    /// reaches the goal ((1 + kSeparationAmbiguity) times the answer's error
    /// plus a quarter of a squared cell per counted point: proven), a pose
    /// below the goal is found (ambiguous), separationCubeBudget cubes are
    /// split or the observer stops it (SearchObserver::keepSeparating). The
    /// main search is the one without the option unless a better answer is
    /// found; the result is the same, bit for bit, at any thread count. How:
    /// docs/proofs/separation.md.
    bool separation = false;
    /// The angle, in radians (0.1745 is 10 degrees), beyond which a rotation
    /// counts as another pose: from 1e-4 to pi.
    float separationAngle = 0.17453292f;
    /// Rotation cubes the separation may split before it ends unproven; 0
    /// for no limit. Counted, not timed, so that the result does not depend
    /// on the machine.
    int64_t separationCubeBudget = 20000;
};

/// A runner-up whose error is within this fraction of the answer's (plus the
/// floor of SearchSettings::separation) makes the answer ambiguous; a bound
/// that reaches it separates the answer.
constexpr float kSeparationAmbiguity = 0.1f;

/// Every engine setting: the grid's, used when a Model is built, and the
/// search's, used by each registration.
struct Settings {
    GridSettings grid;
    SearchSettings search;
};

/// The most trim SearchSettings::estimateTrim chooses.
constexpr float kMostEstimatedTrim = 0.5f;

/// Trimming is on for fractions of 0.001 and above. The comparison is made on
/// the stored single-precision value widened to double: 0.001 rounds to a
/// float just above 0.001 and so keeps trimming on.
inline bool trimmingEnabled(float trimFraction) { return !(static_cast<double>(trimFraction) < 0.001); }

/// The number of data points that enter every error sum: all of them without
/// trimming, otherwise (1 - trimFraction) * dataCount computed in single
/// precision and truncated toward zero, at most dataCount. 0 when that keeps
/// less than one point (a not-a-number fraction included).
int32_t inlierCountFor(float trimFraction, int32_t dataCount);

/// Each throws InvalidSetting (cloudreg/Error.h) naming the first setting that
/// cannot be used, and returns quietly otherwise. The library checks the same
/// before every build and registration; a program calls them to report a bad
/// setting before it reads large files.
void checkGridSettings(const GridSettings& grid);
void checkSearchSettings(const SearchSettings& search);
/// The trim fraction against the number of data points it applies to; gives
/// the inlier count, which is at least 1.
int32_t checkInlierCount(const SearchSettings& search, int32_t dataCount);

}  // namespace cloudreg
