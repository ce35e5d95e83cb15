#pragma once

// Two clouds in a user's own coordinates and units in, the pose that puts
// the data onto the model in those units out, with the proof the engine
// found. prepareAlignment chooses everything from the clouds and the options
// (the sample, the normalisation, the engine's settings), so that a caller
// can show what will run before it runs; runAlignment builds the model and
// registers.
//
// Settings chosen from the problem, each replaced by an explicit option:
// - data: a seeded uniform sample of `dataPoints` (1000) points;
// - model: a seeded uniform sample of at most `modelPoints` (200000; every
//   point with `strict`) points, for both the grid and the kd-tree;
// - grid: 300 cells per axis over twice the model's extent, each cell's
//   distance the exact one to the nearest cell holding a model point (the
//   separable transform: several times faster to build than the main
//   program's propagation, on every thread, and never longer);
// - tolerance: (2% of the model's radius times the fraction of points kept)
//   squared per counted point. About two squared cells of the default grid,
//   near what two samplings of one surface leave at the right pose, and
//   below what a wrong pose of a shape leaves; trimming lowers every error,
//   a wrong pose's too, hence the fraction. A pose whose error is below the
//   tolerance proves little (see AlignResult::errorBelowTolerance);
// - trimming: the worst 10% of the data do not count (outliers, parts of the
//   data the model lacks); `overlap` F is the user's words for trim 1 - F.
//   Without either (or a configuration's trimFraction), 0.1 is a first guess
//   and a search whose best start fits far worse than the tolerance
//   chooses the trim from the data (SearchSettings::estimateTrim): the share of the data points
//   within 2% of the model's radius of it at the best start (refined on the
//   better half of the points) is their overlap, and a clearly partial one
//   (50% to 75%) is trimmed to what lies within it and searched again, so
//   that a scan the model covers only in part neither needs the user to
//   know how much nor leaves a search that can rule out little. The
//   tolerance then follows the trim as below (unless given), and the
//   translations are searched as for the largest trim it may choose (0.5);
// - rotations: all of them, or those within `maxAngleDegrees` of the identity
//   on every angle-axis component;
// - translations: the cube that holds the answer (see Normalisation.h), or
//   `translationRange` file units about the model's centroid;
// - refinement: after the search and its separation, the proven pose is
//   refined on every point (up to `refinePoints` data points, the whole
//   model; see Refinement.h) and handed back when it stays in the proven
//   basin: within the separation angle of the proven answer, with an error
//   over the searched sample at most the tolerance above the proven one's.
// Engine settings from a configuration file (`engine`) replace the chosen
// ones, in the engine's normalised units; explicit options replace both.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "align/Normalisation.h"
#include "align/Refinement.h"
#include "align/SizeCheck.h"
#include "cloudreg/Model.h"
#include "cloudreg/Point3.h"
#include "cloudreg/Registration.h"
#include "cloudreg/Settings.h"

namespace cloudreg::align {

// Wall seconds the separation's proof may take by default, in the program
// and in Python: the look for other poses always runs whole. A proof at the
// noise of real scans needs rotation cubes of a fraction of a degree, far
// more than a second's work, so at this allowance it proves what it can and
// says how far it got; a caller who wants the proof gives it more.
constexpr double kDefaultSeparationSeconds = 1.0;
// The cubes the proof may split by default: about a second's work on 15
// processors for 1000 data points on a 300^3 grid, counted rather than timed
// so that the same inputs give the same separation on any machine.
constexpr int64_t kDefaultSeparationCubes = 64;
// The data points the refinement uses at most: a scan of 100,000 points is
// refined in a few tens of milliseconds, and more points add precision far
// below a scan's noise.
constexpr size_t kDefaultRefinePoints = 100000;

// Engine settings in normalised units, each applied where it is set.
struct EngineOverrides {
    std::optional<int> gridSize;
    std::optional<double> expandFactor;
    std::optional<float> mseThreshold;
    std::optional<std::array<float, 3>> rotationMin;
    std::optional<float> rotationWidth;
    std::optional<std::array<float, 3>> translationMin;
    std::optional<float> translationWidth;
    std::optional<float> trimFraction;
};

struct AlignOptions {
    size_t dataPoints = 1000;
    // null: 200000, or the whole model with `strict` (a bound on the exact
    // distances to a sample would not hold for the model's other points).
    std::optional<size_t> modelPoints;
    uint64_t seed = 1;
    std::optional<int> gridSize;
    std::optional<double> tolerance;  // per counted point, file units squared
    std::optional<double> trim;       // fraction of the data that does not count
    std::optional<double> overlap;    // fraction of the data the model covers: trim = 1 - overlap
    std::optional<double> maxAngleDegrees;
    std::optional<double> translationRange;  // file units, about the model's centroid on each axis
    int threads = 0;                         // 0: every processor
    EngineOverrides engine;
    // The engine's optional search changes (SearchSettings documents each and
    // why it keeps the bound valid); null: the program's choice.
    std::optional<bool> honestBounds;
    std::optional<bool> parentBound;
    std::optional<bool> lowerBoundFirst;
    std::optional<bool> multiStartIcp;
    // SearchSettings::strict: the proof also for the exact distances to the
    // model points kept, by the grid's margin (see AlignResult::exact).
    bool strict = false;
    // SearchSettings::separation: on unless turned off; the angle in degrees
    // (above 0, at most 180) beyond which a pose counts as another one.
    bool separation = true;
    double separationAngleDegrees = 10.0;
    // SearchSettings::separationCubeBudget: the cubes its proof may split
    // (0: no limit), so that a run without an observer to stop it ends.
    int64_t separationCubeBudget = kDefaultSeparationCubes;
    // The data's coordinates multiplied by this before anything else (a
    // scan in other units than the model's); every transform handed back
    // then maps the data file's own coordinates onto the model, so its
    // upper 3x3 is dataScale * R. Finite and above 0.
    double dataScale = 1.0;
    // The refinement on every point after the search; off: the proven pose
    // is the answer.
    bool refine = true;
    size_t refinePoints = kDefaultRefinePoints;  // at least 1
};

// Which optional search changes cloudreg-align turns on by itself. The two
// that can only save work (a cube's bound at least its parent's; a centre
// searched only when its cube's bound lets it matter) are on: on the 18
// scans of bench/align-vs-ransac they cut the total time by 6% with the
// same poses. Honest bounds cost 40% more in total there, so they are
// off: the gap reported then holds within the tolerance of the bound
// searches, as the JSON says. The ICP from the 23 other turns of the cube
// before the search is on: run at once on the search's threads it lowers
// the median there (1.4-1.6 s to 0.86 s) and the slowest scan from 22-24 s
// to under 2 s, since a first ICP in a wrong basin no longer leaves the
// search to find the right pose by itself; on one thread it costs 12-26%
// of the median and still takes the slowest from 120 s to 7 s. It is on
// only when every rotation is searched: its starts are quarter and half
// turns, which a narrowed rotation range (--max-angle, a configured cube)
// excludes, and a start adopted from outside it would hand back a pose the
// caller ruled out.
constexpr bool kDefaultHonestBounds = false;
constexpr bool kDefaultParentBound = true;
constexpr bool kDefaultLowerBoundFirst = true;
constexpr bool kDefaultMultiStartIcp = true;
// The rotation search in rounds (SearchSettings::batchedRotationSearch):
// cloudreg-align's order is its own to choose, and in rounds every thread
// has work, with the same result at every thread count.
constexpr bool kDefaultBatchedRotationSearch = true;
// Every ICP refinement on every thread (SearchSettings::parallelIcp): the
// refinements are most of a short search, and the poses stay the same.
constexpr bool kDefaultParallelIcp = true;
// The start poses' refinements cut short after this many iterations
// (SearchSettings::startIcpIterations): on the benchmark scans a third of a
// run's wall time, with the same refined answers.
constexpr int kDefaultStartIcpIterations = 40;
// The trim chosen from the data's overlap when the user gives none
// (SearchSettings::estimateTrim).
constexpr bool kDefaultEstimateTrim = true;


constexpr size_t kDefaultModelPoints = 200000;
constexpr DistanceMethod kDefaultDistanceMethod = DistanceMethod::Exact;
constexpr double kDefaultTrim = 0.1;
constexpr int kDefaultGridSize = 300;
constexpr double kToleranceRadiusFraction = 0.02;

// Everything the engine will be given, and where it came from.
struct AlignProblem {
    Normalisation normalisation;
    std::vector<Point3> model;       // normalised, sampled
    std::vector<Point3> data;        // normalised, sampled
    std::vector<size_t> dataSample;  // which points of the data those are, in file order
    size_t modelFilePoints = 0;
    size_t dataFilePoints = 0;
    Settings settings;  // normalised units
    // The data points that count at the trim of settings.search, as its check found them.
    int32_t inlierCount = 0;
    double tolerance = 0.0;         // per counted point, file units squared
    double translationRange = 0.0;  // half-width, file units
    std::optional<double> maxAngleDegrees;
    double dataScale = 1.0;
    uint64_t seed = 1;
    bool refine = true;
    size_t refinePoints = kDefaultRefinePoints;
    double separationAngleDegrees = 10.0;  // the refinement's basin too
    // The clouds' sizes differ as if they were in different units, or by
    // some other large factor (see SizeCheck.h); sizes after dataScale.
    std::optional<SizeMismatch> sizeMismatch;
    // What may make the answer untrustworthy, found before the run (points
    // on a line, a sparse model, cells coarser than the tolerance: see
    // TrustCheck.h), in a user's words; the size mismatch is said apart.
    std::vector<std::string> warnings;
    // The grid's cell edge in file units, as the build will fit it.
    double cellSize = 0.0;
};

// Throws InvalidSetting ("Invalid setting KEY = VALUE: PROBLEM", KEY the
// option's name, or the engine's key for a setting of `engine`) for an
// option out of range, InvalidCloud for a cloud the engine could not use or
// whose answer would mean nothing (TrustCheck.h).
AlignProblem prepareAlignment(const double* model, size_t modelCount, const double* data, size_t dataCount,
                              const AlignOptions& options);

struct AlignResult {
    // The trim and the tolerance (per counted point, file units squared)
    // the search ran with: the problem's, or those chosen from the data.
    double trimFraction = 0.0;
    double tolerance = 0.0;
    // With the trim estimated: the data's overlap with the model at the best
    // start (the fraction within `overlapDistance`, file units, of it) and
    // whether it replaced the first guess.
    struct TrimChoice {
        double overlap = 0.0;
        double overlapDistance = 0.0;
        bool changed = false;
        bool overlapTooSmall = false;  // to tell a partial overlap from a wrong start
        double firstGuess = 0.0;
    };
    std::optional<TrimChoice> trimChoice;
    // The proven pose, file units: model ~ T * data (data in the file's own
    // coordinates, so with a data scale the upper 3x3 is dataScale * R).
    Matrix4 transform{};
    RegistrationResult engine;
    double meanSquaredError = 0.0;  // per counted point, file units squared
    double rmsError = 0.0;          // its square root: file units
    double lowerBound = 0.0;        // per counted point, file units squared: what the search proved
    double gap = 0.0;               // meanSquaredError - lowerBound
    double modelSeconds = 0.0;      // wall seconds building (or loading) the model
    double searchSeconds = 0.0;     // wall seconds of the registration
    // About the grid cache, and a fit of many cells (TrustCheck.h).
    std::vector<std::string> warnings;
    // The grid cache file used ("" for none: no cache asked for, or no
    // folder for "auto"), and whether the grid was read from it.
    std::string gridCacheFile;
    bool gridLoaded = false;
    // The pose's error is within the tolerance of 0: the search could stop
    // without ruling anything out, so another pose whose error is also that
    // small (a flipped one of a nearly symmetric shape, say) may be the
    // optimum instead. A smaller tolerance settles it.
    bool errorBelowTolerance = false;
    // With AlignOptions::strict: the same for the exact distances from the
    // counted data points to the nearest model points kept, per counted
    // point in file units squared (margin: file units). The lower bound is
    // 0 when the pose's RMS error is not above the margin, that is when the
    // grid is too coarse to prove anything exact about so close a fit.
    struct Exact {
        double meanSquaredError = 0.0;
        double rmsError = 0.0;
        double lowerBound = 0.0;
        double gap = 0.0;
        double margin = 0.0;
    };
    std::optional<Exact> exact;
    // With AlignOptions::separation: how far the answer stands apart from
    // every pose whose rotation differs from it by more than the angle
    // (SeparationResult in file units; errors per counted point, squared).
    struct RunnerUp {
        double rotationAngleDegrees = 0.0;  // from the answer's rotation
        // How far the runner-up puts the data's centroid from where the
        // answer puts it, file units.
        double translationDistance = 0.0;
        double meanSquaredError = 0.0;
        double rmsError = 0.0;
        Matrix4 transform{};  // model ~ T * data
    };
    struct Separation {
        double angleDegrees = 0.0;
        double lowerBound = 0.0;      // no pose beyond the angle has a lower error
        double rmsLowerBound = 0.0;   // its square root: file units
        std::optional<double> ratio;  // lowerBound / meanSquaredError; null when the error is 0
        double goal = 0.0;
        bool proven = false;
        bool ambiguous = false;
        SeparationEnd end = SeparationEnd::NotRun;
        // Ended by the caller's time allowance (a StoppedEarly that the
        // caller meant), for the reports' words.
        bool timeSpent = false;
        int answersReplaced = 0;
        std::optional<RunnerUp> runnerUp;
        std::optional<double> exactLowerBound;  // with strict
    };
    std::optional<Separation> separation;
    // The refinement on every point (see refineAlignment): its transform
    // maps the data file's coordinates, as `transform` does.
    std::optional<RefinementResult> refinement;

    // The pose to hand the user: the refined one when the refinement ran
    // and stayed in the basin, the proven one otherwise.
    const Matrix4& answer() const { return refinement && refinement->accepted ? refinement->transform : transform; }
};

// The smallest tolerance the problem's engine accepts, in file units
// squared: advice to lower the tolerance goes no further.
double smallestTolerance(const AlignProblem& problem);

// The words for how a separation ended: "goal reached", "ambiguous",
// "cube budget spent", "stopped early".
const char* separationEndText(SeparationEnd end);

// What the proof of a search with these settings holds for, in the words
// the reports use: "the exact distances to the model points kept, and the
// grid's" (strict), "the grid's distances" (honest bounds) or "the grid's
// distances, within the tolerance".
const char* proofCovers(const SearchSettings& search);

// Builds the model (from `gridCache` when it holds this very grid, saving it
// there otherwise; "auto" for a file of the user's cache folder, see
// GridCacheFolder.h; a cache that cannot be read or written is a warning)
// and registers the data. Throws what the engine throws.
AlignResult runAlignment(const AlignProblem& problem, const std::string& gridCache = {},
                         SearchObserver* observer = nullptr);
// The registration alone, on a model built beforehand from problem.model
// with problem.settings.grid (a batch builds each model once for all its
// pairs); the result's model and cache fields are left for the caller.
AlignResult runAlignment(const AlignProblem& problem, const Model& model, SearchObserver* observer = nullptr);

// The refinement of `result`'s proven pose on the clouds the problem was
// prepared from (the same arrays, in the file's units: the data scale is
// applied here), into result.refinement. Does nothing when the problem's
// refinement is off. It runs on the search's threads.
void refineAlignment(const AlignProblem& problem, const double* model, size_t modelCount, const double* data,
                     size_t dataCount, AlignResult& result);

}  // namespace cloudreg::align
