/*
 * Turns two clouds in file units into a problem in the engine's normalised units, runs the search
 * on it and carries the answer back to file units. prepareAlignment refuses bad input first, then
 * samples, normalises and settles each setting, and only then runs the engine's own checks and the
 * trust checks, which read those settings. Both runAlignment overloads read the finished
 * AlignProblem, and refineAlignment must follow them, since it starts from the pose, trim and
 * tolerance in their result. Lengths convert by the model's normalisation scale and squared errors
 * by its square. The data scale is multiplied into the points before normalising and into each
 * transform last.
 */
#include "align/Aligner.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "align/GridCacheFolder.h"
#include "align/Sampling.h"
#include "align/TrustCheck.h"
#include "cloudreg/Error.h"
#include "config/SettingKeys.h"

namespace cloudreg::align {

namespace {

constexpr double kPi = 3.14159265358979323846;
// The model's sample is drawn from a stream of its own, so that changing
// the data's sample size leaves the model's points alone.
constexpr uint64_t kModelStream = 0x9e3779b97f4a7c15ULL;

// What the engine accepts, for refusals under the option's own name: the
// grid's cells per axis, the smallest tolerance per point (normalised units
// squared; finer than single-precision error sums resolve), and a
// translation cube's corner and width. The largest tolerance keeps the stop
// tolerance, the tolerance times up to 2^31 counted points, a finite float.
constexpr int kLargestGridSize = 32767;
constexpr double kEngineSmallestTolerance = 1e-15;
// Worked out, 1e29 times 2^31 is about 2.1e38, under the largest float of about 3.4e38; ten times
// the tolerance would already overflow.
constexpr double kEngineLargestTolerance = 1e29;
// Bounds the cube's full width, so a half width derived from it or given by the user may be at
// most half of this.
constexpr double kEngineLargestTranslation = 1e12;
// The data's radius, in model radii, beyond which the translation cube
// derived from it (Normalisation.h) would pass the engine's bound: one point
// that far from the rest is an outlier to remove, not a scan to align.
constexpr double kLargestDataRadius = 1e11;


// The shortest text of six or more digits that reads back as the value.
std::string numberText(double value) {
    // 0.1 is done at 6 digits, while 1234567 prints as 1.23457e+06 there, reads back as 1234570
    // and so goes on to 7. Seventeen digits identify every double, so the loop needs no failure
    // case; a NaN equals nothing, runs to the end and is returned as its text.
    std::string text;
    for (int digits = 6; digits <= 17; ++digits) {
        std::ostringstream out;
        out.precision(digits);
        out << value;
        text = out.str();
        if (std::strtod(text.c_str(), nullptr) == value) break;
    }
    return text;
}

// Callers state the condition that must hold, not the one that fails: a comparison with NaN is
// false, so NaN is refused without a test of its own. The value is turned into text only when the
// refusal is thrown.
void require(bool ok, const char* option, double value, const char* problem) {
    if (!ok) {
        throw InvalidSetting(option, numberText(value), problem);
    }
}

// Covers what can be judged from the options alone. Limits that depend on the clouds' scale, such
// as the tolerance and the translation range in normalised units, are tested in prepareAlignment
// once the normalisation is known.
void checkOptions(const AlignOptions& options) {
    require(options.dataPoints >= 1, "points", static_cast<double>(options.dataPoints), "must be at least 1");
    if (options.modelPoints) {
        require(*options.modelPoints >= kFewestModelPoints, "model-points", static_cast<double>(*options.modelPoints),
                "must be at least 16: fewer model points describe no surface the data could be fitted to");
    }
    if (options.tolerance) {
        require(std::isfinite(*options.tolerance) && *options.tolerance > 0.0, "tolerance", *options.tolerance,
                "must be a finite number above 0 (file units squared)");
    }
    // Both would set the same trimFraction, so giving the two is refused even when they agree,
    // such as trim 0.2 with overlap 0.8.
    if (options.trim && options.overlap) {
        throw InvalidSetting("overlap", numberText(*options.overlap), "give either trim or overlap, not both");
    }
    // The engine holds the fraction trimmed in single precision, where a
    // value within 6e-8 of 1 is 1 and keeps no point.
    if (options.trim) {
        require(*options.trim >= 0.0 && static_cast<float>(*options.trim) < 1.0f, "trim", *options.trim,
                "must be at least 0 and below 1 (at most 0.99999994, as single precision holds it)");
    }
    if (options.overlap) {
        // The second test covers two cases: an overlap of 0 or less gives a trim of 1 or more, and
        // one as small as 1e-9 gives 0.999999999, which rounds to 1 as a float. The cast must
        // match the one in prepareAlignment that fills trimFraction.
        require(*options.overlap <= 1.0 && static_cast<float>(1.0 - *options.overlap) < 1.0f, "overlap",
                *options.overlap, "must be at most 1 and above 0 (at least 6e-8, as single precision holds it)");
    }
    if (options.gridSize) {
        require(*options.gridSize >= 1 && *options.gridSize <= kLargestGridSize, "grid-size", *options.gridSize,
                "must be from 1 to 32767 (cells per axis)");
    }
    if (options.maxAngleDegrees) {
        require(*options.maxAngleDegrees > 0.0 && *options.maxAngleDegrees <= 180.0, "max-angle",
                *options.maxAngleDegrees, "must be above 0 and at most 180 (degrees)");
    }
    if (options.translationRange) {
        require(std::isfinite(*options.translationRange) && *options.translationRange > 0.0, "translation-range",
                *options.translationRange, "must be a finite number above 0 (file units)");
    }
    require(options.threads >= 0 && options.threads <= kMostThreads, "threads", options.threads,
            "must be 0 (every processor) or a count from 1 to 1024");
    // The engine sets aside no ball finer than a ten-thousandth of a radian.
    require(std::isfinite(options.separationAngleDegrees) && options.separationAngleDegrees >= 0.01 &&
                options.separationAngleDegrees <= 180.0,
            "separation-angle", options.separationAngleDegrees, "must be from 0.01 to 180 (degrees)");
    require(std::isfinite(options.dataScale) && options.dataScale > 0.0, "data-scale", options.dataScale,
            "must be a finite number above 0");
    require(options.refinePoints >= 1, "refine-points", static_cast<double>(options.refinePoints),
            "must be at least 1");
    require(options.separationCubeBudget >= 0, "separation-cubes", static_cast<double>(options.separationCubeBudget),
            "must be 0 (no limit) or more");
}

// Refuses a cloud with a coordinate that is not finite: the normalisation
// would carry it into every point. The model's beyond 1e12 too: its squared
// distances would overflow the normalisation, leaving every point at 0.
void checkFinite(const char* cloud, const double* xyz, size_t count) {
    // Later steps rely on this: checkScaledData reads the first coordinate unconditionally, and
    // the mean in rmsSize divides by the number of points.
    if (count == 0) {
        throw InvalidCloud(cloud, "it has no points");
    }
    const bool model = std::string(cloud) == "model";
    // Runs over the flat list of coordinates, three to a point, so i / 3 is the point's index: i =
    // 7 is the second coordinate of point 2.
    for (size_t i = 0; i < 3 * count; ++i) {
        if (!std::isfinite(xyz[i])) {
            throw InvalidCloud(cloud, "point " + std::to_string(i / 3) + " has a coordinate that is not finite");
        }
        // The data gets no such bound here because its scale may still bring it into range or push
        // it out; checkScaledData judges it with the scale applied.
        if (model && std::fabs(xyz[i]) > 1e12) {
            throw InvalidCloud(cloud, "point " + std::to_string(i / 3) +
                                          " has a coordinate beyond 1e12 in "
                                          "magnitude (" +
                                          numberText(xyz[i]) + ")");
        }
    }
}

size_t modelPointsKept(const AlignOptions& options, size_t modelCount) {
    // A count given by the user wins even in strict mode. Strict only changes the default, from
    // kDefaultModelPoints to the whole model.
    if (options.modelPoints) {
        return *options.modelPoints;
    }
    return options.strict ? modelCount : kDefaultModelPoints;
}

// Points are counted from 0 here, as the rest of the alignment rules (and
// Python's rows) count them.
std::string pointText(const double* xyz, size_t index, double scale) {
    char text[128];
    // Multiplies by the scale only for printing, so the caller's coordinates stay as they are; %g
    // keeps six significant digits, enough to find the point by.
    std::snprintf(text, sizeof text, "point %zu (%g, %g, %g)", index, xyz[3 * index] * scale,
                  xyz[3 * index + 1] * scale, xyz[3 * index + 2] * scale);
    return text;
}

// The engine's checks, a refusal under the name of the option the user gave
// rather than the engine's key the option became; a key that came from the
// configuration file (`engine`) keeps its own name.
template <typename Check>
void underOptionNames(const AlignOptions& o, Check&& check) {
    // Runs the check and translates only InvalidSetting; other exceptions pass through untouched.
    // The new refusal quotes the user's own number, such as degrees or file units, and not the
    // radians or normalised value the engine saw, but keeps the engine's description of the
    // problem.
    try {
        check();
    } catch (const InvalidSetting& refused) {
        const std::string& key = refused.key();
        const auto rename = [&](const char* option, double value) {
            throw InvalidSetting(option, numberText(value), refused.problem());
        };
        // Each test needs both the engine's key and the option being set, because the same key can
        // also have been filled from the configuration or a default. As rename throws, the first
        // match ends the handler.
        if (key == keys::kGridSize && o.gridSize) rename("grid-size", *o.gridSize);
        if (key == keys::kTrimFraction && o.trim) rename("trim", *o.trim);
        if (key == keys::kTrimFraction && o.overlap) rename("overlap", *o.overlap);
        if (key == keys::kMseThreshold && o.tolerance) rename("tolerance", *o.tolerance);
        // Several engine keys describe one cube, its corner and its width, and one option sets
        // them all, so the match is on the start of the key. compare from position 0 also accepts
        // a key shorter than the prefix.
        if (key.compare(0, 5, "trans") == 0 && o.translationRange) rename("translation-range", *o.translationRange);
        if (key.compare(0, 3, "rot") == 0 && o.maxAngleDegrees) rename("max-angle", *o.maxAngleDegrees);
        // This angle and the thread count come from the options alone, with no configuration
        // override, so their key is enough to tell whose value was refused.
        if (key == "separationAngle") rename("separation-angle", o.separationAngleDegrees);
        if (key == "threads") rename("threads", o.threads);
        throw;
    }
}

// Coordinates beyond this magnitude would overflow the squared distances of
// the normalisation and the translation cube; the engine refuses the same
// for its own points.
constexpr double kLargestCoordinate = 1e12;

// The data as scaled: a coordinate too large is the data's fault when no
// scale was given, the scale's when one was.
void checkScaledData(const double* xyz, size_t count, double scale) {
    // Needs checkFinite to have run: there must be a first point, and a NaN would upset the
    // comparisons. The largest magnitude decides for the whole cloud, because one factor scales
    // every coordinate.
    size_t largest = 0;
    for (size_t i = 1; i < 3 * count; ++i) {
        if (std::fabs(xyz[i]) > std::fabs(xyz[largest])) largest = i;
    }
    // A coordinate of 2e10 passes with a scale of 10 and fails with 100, where it becomes 2e12. A
    // product that overflows to infinity fails too.
    if (std::fabs(xyz[largest] * scale) <= kLargestCoordinate) {
        return;
    }
    if (scale == 1.0) {
        throw InvalidCloud("data", "point " + std::to_string(largest / 3) +
                                       " has a coordinate beyond 1e12 in "
                                       "magnitude (" +
                                       numberText(xyz[largest]) + ")");
    }
    require(false, "data-scale", scale, "makes a data coordinate larger than 1e12 in magnitude");
}

// The RMS distance of points from their centroid: the clouds' size for the
// units check, untouched by a stray point or two.
double rmsSize(const std::vector<Point3>& points) {
    // Two passes in double precision: the centroid first, then the squared distances from it, so
    // where a cloud lies does not change its size. The list must not be empty.
    double mean[3] = {0.0, 0.0, 0.0};
    for (const Point3& p : points) {
        mean[0] += p.x;
        mean[1] += p.y;
        mean[2] += p.z;
    }
    for (double& m : mean) m /= static_cast<double>(points.size());
    double sum = 0.0;
    for (const Point3& p : points) {
        const double d[3] = {p.x - mean[0], p.y - mean[1], p.z - mean[2]};
        sum += d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    }
    return std::sqrt(sum / static_cast<double>(points.size()));
}

// With a data scale F the transform of the scaled data, T, becomes T * F
// for the file's own: the columns of its rotation multiplied by F.
void applyDataScale(Matrix4& transform, double scale) {
    if (scale == 1.0) {
        return;
    }
    // A file point x is first scaled and then moved: R(Fx) + t equals (F R)x + t. That is why the
    // translation column is left alone; it is already in the model's units.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) transform[r][c] *= scale;
    }
}

double wallSecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A data point so far from the rest that the translation cube derived from
// the data's radius would overflow the engine's: named in the file's order,
// with its coordinates as given (`file`; null: as scaled).
void checkDataRadius(const Normalisation& n, const std::vector<double>& sampled, const std::vector<size_t>& sample,
                     const double* file) {
    if (!(n.dataRadius > kLargestDataRadius)) {
        return;
    }
    // Finds the point to name by comparing squared distances, taking the root only for the
    // message. Starting from -1 lets the first point be accepted even if it lies on the centroid.
    size_t farthest = 0;
    double largest = -1.0;
    for (size_t i = 0; i < sample.size(); ++i) {
        double squared = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double d = sampled[3 * i + k] - n.data.centre[k];
            squared += d * d;
        }
        if (squared > largest) {
            largest = squared;
            farthest = i;
        }
    }
    const std::string point = file != nullptr ? pointText(file, sample[farthest], 1.0)
                                              : pointText(sampled.data(), farthest, 1.0);
    throw InvalidCloud("data", point + " lies " + numberText(std::sqrt(largest)) +
                                   " file units from the data's centroid, over 1e11 times the model's radius (" +
                                   numberText(n.modelRadius) + "): an outlier to remove before aligning");
}

// TrustCheck.h: refusals and warnings about what the answer could mean.
void checkTrust(const AlignOptions& options, AlignProblem& problem, const double* model, size_t modelCount) {
    // Must come after the engine's checks, since it reads the finished settings and the inlier
    // count they produced. The data's spread is measured on the normalised sample, the points the
    // search will really see, copied to the flat layout spreadOf reads.
    std::vector<double> sampled(3 * problem.data.size());
    for (size_t i = 0; i < problem.data.size(); ++i) {
        sampled[3 * i] = problem.data[i].x;
        sampled[3 * i + 1] = problem.data[i].y;
        sampled[3 * i + 2] = problem.data[i].z;
    }
    const Spread dataSpread = spreadOf(sampled.data(), problem.data.size());
    // Points that differ in the file can still become equal once scaled, normalised and stored in
    // single precision. With a data scale other than 1 the scale is therefore named as the cause,
    // otherwise the cloud.
    if (dataSpread.rank == 0) {
        if (options.dataScale != 1.0) {
            require(false, "data-scale", options.dataScale,
                    "makes every data point coincide in single precision: no rotation could be told from another");
        }
        throw InvalidCloud("data",
                           "all its points coincide (one point, repeated): every rotation about it fits "
                           "alike, so no alignment can be told from another");
    }
    // Counts over the whole model as given and not over its sample. A large file of repeated
    // points would pass a plain count and still describe no surface.
    const size_t distinct = distinctPoints(model, modelCount, kFewestModelPoints);
    if (distinct < kFewestModelPoints) {
        throw InvalidCloud("model", "it has only " + std::to_string(distinct) +
                                        " distinct points: at least 16 are needed to describe a surface the data "
                                        "could be fitted to, and a search against fewer would hardly ever end");
    }
    // A line is only warned about, unlike coinciding points: its direction can still be matched,
    // though a turn about the line itself leaves it unchanged.
    if (dataSpread.rank == 1) {
        problem.warnings.push_back(lineWarning("data", dataSpread));
    }
    const Spread modelSpread = spreadOf(model, modelCount);
    if (modelSpread.rank == 1) {
        problem.warnings.push_back(lineWarning("model", modelSpread));
    }
    const SearchSettings& search = problem.settings.search;
    const GridSettings& grid = problem.settings.grid;
    const int32_t inliers = problem.inlierCount;
    // Compares the points kept in the model's sample with the data points left after trimming, so
    // a small model-points option can bring this warning on even for a large file.
    if (problem.model.size() < static_cast<size_t>(inliers)) {
        problem.warnings.push_back(
            "the model has " + std::to_string(problem.model.size()) + " points, fewer than the " +
            std::to_string(inliers) +
            " data points that count: the best fit's error is then about the model's point spacing, and proving "
            "it within the tolerance may take very long (--time-limit, or a progress callable that raises, ends it "
            "sooner)");
    }
    // The grid cube the build fits: the widest extent of the model's sample
    // grown by the expand factor, gridSize cells along it.
    float low[3] = {FLT_MAX, FLT_MAX, FLT_MAX};
    // The bounds start inside out, so the first point sets both on every axis.
    float high[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (const Point3& p : problem.model) {
        const float xyz[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) {
            low[a] = std::min(low[a], xyz[a]);
            high[a] = std::max(high[a], xyz[a]);
        }
    }
    const double extent = std::max({static_cast<double>(high[0] - low[0]), static_cast<double>(high[1] - low[1]),
                                    static_cast<double>(high[2] - low[2])});
    const double scale = problem.normalisation.model.scale;
    // In normalised units: an extent of 2 with an expand factor of 1.5 and 300 cells gives 2 * 1.5
    // / 300 = 0.01. Dividing by the scale gives the file units that runAlignment later compares
    // the RMS error with.
    const double cell = extent * grid.expandFactor / grid.gridSize;
    problem.cellSize = cell / scale;
    // The extent cancels out, so this depends on the settings alone: 300 cells with an expand
    // factor of 1.5 leave 200 across the model's widest side.
    const double across = static_cast<double>(grid.gridSize) / grid.expandFactor;
    if (across < kFewestCellsAcross) {
        // Rounded up so that the suggested size passes the test above. With 16 cells wanted and an
        // expand factor of 1.5, a grid of 20 gives 13.3 and is refused, and the message asks for
        // 24.
        const int fewest = static_cast<int>(std::ceil(kFewestCellsAcross * grid.expandFactor));
        // Blames the setting that was really given: the option first, then the configuration's
        // grid size. If neither was given the grid is the default one, so the expand factor is
        // named; the value below follows the same choice.
        const char* key = options.gridSize          ? "grid-size"
                          : options.engine.gridSize ? keys::kGridSize
                                                    : keys::kExpandFactor;
        const double value = options.gridSize || options.engine.gridSize ? grid.gridSize : grid.expandFactor;
        throw InvalidSetting(key, numberText(value),
                             "the model spans only " + numberText(across) +
                                 " cells of the grid across, too coarse to tell its orientation (nearly every "
                                 "pose reads an error of 0); give a grid size of at least " +
                                 std::to_string(fewest) + " (16 cells across the model)");
    }
    // The tolerance is a mean squared error, so its root is a distance that can be compared with
    // the cell. At five cells to the distance, a tolerance of 1e-4 is a distance of 0.01, and a
    // cell of 0.06 is six times that and brings the warning.
    const double toleranceDistance = std::sqrt(static_cast<double>(search.mseThreshold));
    if (cell > kCellsPerToleranceDistance * toleranceDistance) {
        // Both remedies as values the program takes: the tolerance whose
        // distance is a fifth of a cell, or the grid whose cells are five of
        // the tolerance's distances (memory permitting).
        const double wanted = std::ceil(extent * grid.expandFactor / (kCellsPerToleranceDistance * toleranceDistance));
        // Computed in file units, as the user would type it. A cell of 0.06 at scale 1 gives 0.012
        // squared, or 1.44e-4, while the grid remedy for 100 such cells is 6 / 0.05 = 120 cells.
        const double matching = (cell / kCellsPerToleranceDistance / scale) *
                                (cell / kCellsPerToleranceDistance / scale);
        char text[480];
        // Printing three digits can round the tolerance down by up to half a percent, so it is
        // raised by 1% first and the printed value still suffices. The grid size is capped at the
        // most checkOptions accepts.
        std::snprintf(text, sizeof text,
                      "the grid's cells (%.4g file units) are %.3g times the tolerance's distance (%.4g, its square "
                      "root): errors below a cell read as 0, so the tolerance is finer than the grid resolves and "
                      "a pose is told apart only to about a cell; a tolerance of at least %.3g (file units squared) "
                      "or a grid size of %.0f (memory permitting) matches them",
                      cell / scale, cell / toleranceDistance, toleranceDistance / scale, 1.01 * matching,
                      std::min(wanted, static_cast<double>(kLargestGridSize)));
        problem.warnings.push_back(text);
    }
}

}  // namespace

AlignProblem prepareAlignment(const double* model, size_t modelCount, const double* data, size_t dataCount,
                              const AlignOptions& options) {
    // These four checks come before any sampling because the rest assumes non-empty clouds with
    // finite coordinates of bounded size. They look at every point, including those the sample
    // will leave out.
    checkOptions(options);
    checkFinite("model", model, modelCount);
    checkFinite("data", data, dataCount);
    checkScaledData(data, dataCount, options.dataScale);

    AlignProblem problem;
    problem.modelFilePoints = modelCount;
    problem.dataFilePoints = dataCount;
    // Indices into the data file, kept in the problem because refineAlignment hands the same
    // points on as its guard sample.
    problem.dataSample = sampleIndices(dataCount, options.dataPoints, options.seed);
    const std::vector<size_t>& dataSample = problem.dataSample;
    const std::vector<size_t> modelSample =
        sampleIndices(modelCount, modelPointsKept(options, modelCount), options.seed ^ kModelStream);
    std::vector<double> sampledData(3 * dataSample.size());
    for (size_t i = 0; i < dataSample.size(); ++i) {
        // Scaling here means that everything from the normalisation to the engine's pose is about
        // the scaled data. The factor must then go into each transform that is handed out, and
        // into none of them twice.
        for (int k = 0; k < 3; ++k) sampledData[3 * i + k] = data[3 * dataSample[i] + k] * options.dataScale;
    }
    // Takes the whole model but only the data's sample, so the model's centre and scale do not
    // move when its sample size changes.
    problem.normalisation = normalisationFor(model, modelCount, sampledData.data(), dataSample.size());
    // Written as a negation so that a radius that is not a number is refused along with 0. It has
    // to come before the scale is used below.
    if (!(problem.normalisation.modelRadius > 0.0)) {
        throw InvalidCloud("model", "all its points coincide");
    }
    const Normalisation& n = problem.normalisation;
    const double scale = n.model.scale;
    checkDataRadius(n, sampledData, dataSample, options.dataScale == 1.0 ? data : nullptr);
    problem.model = normalisedPoints(n.model, model, modelCount, modelSample);
    // sampledData already holds just the sample, in sample order, so no index list is passed.
    problem.data = normalisedPoints(n.data, sampledData.data(), dataSample.size(), {});
    problem.dataScale = options.dataScale;
    problem.seed = options.seed;
    problem.refine = options.refine;
    problem.refinePoints = options.refinePoints;
    problem.separationAngleDegrees = options.separationAngleDegrees;
    problem.sizeMismatch = sizeMismatch(rmsSize(problem.model), rmsSize(problem.data));

    const EngineOverrides& engine = options.engine;
    GridSettings& grid = problem.settings.grid;
    SearchSettings& search = problem.settings.search;
    // Precedence is the user's option, then the configuration, then the default; the settings
    // below follow the same order.
    grid.gridSize = options.gridSize.value_or(engine.gridSize.value_or(kDefaultGridSize));
    grid.expandFactor = engine.expandFactor.value_or(grid.expandFactor);
    grid.threads = options.threads;
    grid.method = kDefaultDistanceMethod;
    search.threads = options.threads;

    if (options.trim) {
        search.trimFraction = static_cast<float>(*options.trim);
    } else if (options.overlap) {
        search.trimFraction = static_cast<float>(1.0 - *options.overlap);
    } else {
        search.trimFraction = engine.trimFraction.value_or(static_cast<float>(kDefaultTrim));
        // A fraction named in the configuration counts as a decision and turns the estimate off.
        // Otherwise the default trim is only a first guess that the search may replace.
        search.estimateTrim = kDefaultEstimateTrim && !engine.trimFraction;
    }

    if (options.maxAngleDegrees) {
        const float angle = static_cast<float>(*options.maxAngleDegrees * kPi / 180.0);
        // The angle becomes a cube centred on no rotation: 90 degrees gives a corner of about
        // -1.571 on each axis and a width of about 3.142. The option replaces both configured
        // values together, never just one of them.
        search.rotationMin[0] = search.rotationMin[1] = search.rotationMin[2] = -angle;
        search.rotationWidth = 2.0f * angle;
        problem.maxAngleDegrees = options.maxAngleDegrees;
    } else {
        if (engine.rotationMin) {
            std::copy(engine.rotationMin->begin(), engine.rotationMin->end(), search.rotationMin);
        }
        search.rotationWidth = engine.rotationWidth.value_or(search.rotationWidth);
    }

    // The option is a half width, hence half the engine's bound. With a scale of 0.01 the largest
    // range accepted is 0.5e12 / 0.01 = 5e13 file units.
    if (options.translationRange && !(*options.translationRange * scale <= 0.5 * kEngineLargestTranslation)) {
        throw InvalidSetting("translation-range", numberText(*options.translationRange),
                             "must be at most " + numberText(0.5 * kEngineLargestTranslation / scale) +
                                 " (file units) for these clouds: beyond it the engine's single-precision "
                                 "translations overflow");
    }
    // The option wins over a configured cube, and without either the cube is derived from the
    // clouds. A configured width is read only together with a configured corner, in the other
    // branch.
    if (options.translationRange || !engine.translationMin) {
        // The derived cube depends on the fraction of the data kept. When the search may estimate
        // the trim, the fraction used is that of the largest trim it could settle on, because the
        // cube is fixed now and must still be wide enough if the estimate rises.
        const double half =
            options.translationRange
                ? *options.translationRange * scale
                : translationHalfWidth(n,
                                       1.0 - (search.estimateTrim ? std::max(static_cast<double>(kMostEstimatedTrim),
                                                                             static_cast<double>(search.trimFraction))
                                                                  : static_cast<double>(search.trimFraction)));
        search.translationMin[0] = search.translationMin[1] = search.translationMin[2] = static_cast<float>(-half);
        search.translationWidth = static_cast<float>(2.0 * half);
    } else {
        std::copy(engine.translationMin->begin(), engine.translationMin->end(), search.translationMin);
        search.translationWidth = engine.translationWidth.value_or(search.translationWidth);
    }
    // Read back from the float the engine uses, whichever branch set it, so the reported range is
    // the one searched. It is half the width, even for a configured cube that is not centred on 0.
    problem.translationRange = 0.5 * static_cast<double>(search.translationWidth) / scale;

    if (options.tolerance) {
        // A squared distance takes the scale twice: 4 file units squared at a scale of 0.01
        // becomes 4e-4. The limits in the refusal are divided by the same square, so the lower one
        // reads 1e-11 there.
        const double normalised = *options.tolerance * scale * scale;
        if (!(normalised >= kEngineSmallestTolerance && normalised <= kEngineLargestTolerance)) {
            throw InvalidSetting("tolerance", numberText(*options.tolerance),
                                 "must be from " + numberText(kEngineSmallestTolerance / (scale * scale)) + " to " +
                                     numberText(kEngineLargestTolerance / (scale * scale)) +
                                     " (file units squared) for these clouds: a smaller one is finer than "
                                     "single-precision error sums resolve, a larger one overflows them");
        }
        search.mseThreshold = static_cast<float>(normalised);
    } else if (engine.mseThreshold) {
        // A configured threshold is already in the engine's normalised units and is taken as it
        // stands, unlike the option in file units.
        search.mseThreshold = *engine.mseThreshold;
    } else {
        // Trimming drops the worst points from every error, a wrong pose's
        // too, so the tolerance shrinks with the fraction kept, though never
        // below what the engine resolves.
        const double fraction = kToleranceRadiusFraction * (1.0 - static_cast<double>(search.trimFraction));
        // With 2% of the radius and a trim of 0.2 this is 0.02 * 0.8 = 0.016, squared 2.56e-4. A
        // trim close to 1 would give less than 1e-15 and is held at that floor.
        search.mseThreshold = static_cast<float>(std::max(fraction * fraction, kEngineSmallestTolerance));
    }
    problem.tolerance = static_cast<double>(search.mseThreshold) / (scale * scale);

    // Strict bounds build on honest ones, whatever was asked.
    search.honestBounds = options.honestBounds.value_or(kDefaultHonestBounds) || options.strict;
    search.parentBound = options.parentBound.value_or(kDefaultParentBound);
    search.lowerBoundFirst = options.lowerBoundFirst.value_or(kDefaultLowerBoundFirst);
    // Several starts are the default only when nothing narrows the rotations; with a limited cube
    // they stay off unless the user asks for them.
    const bool everyRotation = !options.maxAngleDegrees && !engine.rotationMin && !engine.rotationWidth;
    search.multiStartIcp = options.multiStartIcp.value_or(kDefaultMultiStartIcp && everyRotation);
    search.batchedRotationSearch = kDefaultBatchedRotationSearch;
    search.parallelIcp = kDefaultParallelIcp;
    search.startIcpIterations = kDefaultStartIcpIterations;
    // The overlap's distance is the tolerance's: 2% of the model's radius,
    // which is 1 in normalised units.
    search.overlapDistance = static_cast<float>(kToleranceRadiusFraction);
    // Only a tolerance derived from the trim may move when the search changes the trim. One that
    // the user or the configuration fixed stays put, and runAlignment reads this flag to report
    // the right one.
    search.toleranceFollowsTrim = !options.tolerance && !engine.mseThreshold;
    search.strict = options.strict;
    search.separation = options.separation;
    search.separationAngle = static_cast<float>(options.separationAngleDegrees * kPi / 180.0);
    search.separationCubeBudget = options.separationCubeBudget;

    // Runs only after every setting has its final value, since the checks read them together with
    // the sampled points. The inlier count they return is kept for checkTrust.
    underOptionNames(options, [&] {
        checkGridSettings(grid);
        checkSearchSettings(search);
        Model::checkPoints(problem.model.data(), problem.model.size(), grid);
        problem.inlierCount = checkRegistration(problem.data.data(), problem.data.size(), problem.model.data(),
                                                problem.model.size(), search)
                                  .inlierCount();
    });
    checkTrust(options, problem, model, modelCount);
    return problem;
}

// The inverse of the conversion in prepareAlignment: the engine's floor in file units squared,
// which differs from one model to another because the scale does.
double smallestTolerance(const AlignProblem& problem) {
    const double scale = problem.normalisation.model.scale;
    return kEngineSmallestTolerance / (scale * scale);
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// one is added. NotRun leaves the switch and takes the final return.
const char* separationEndText(SeparationEnd end) {
    switch (end) {
        case SeparationEnd::GoalReached:
            return "goal reached";
        case SeparationEnd::Ambiguous:
            return "ambiguous";
        case SeparationEnd::BudgetSpent:
            return "cube budget spent";
        case SeparationEnd::StoppedEarly:
            return "stopped early";
        case SeparationEnd::NotRun:
            break;
    }
    return "not run";
}

namespace {

// The separation in file units: errors per counted point, the runner-up as a
// transform of the files' coordinates.
AlignResult::Separation separationInFileUnits(const SeparationResult& engine, const AlignProblem& problem,
                                              const AlignResult& result, double perPoint) {
    // Must be called while result.transform is still the pose for the scaled data, before
    // applyDataScale. Both poses compared below and the centre they move are then in the same
    // units.
    AlignResult::Separation separation;
    separation.angleDegrees = engine.angle * 180.0 / kPi;
    separation.lowerBound = static_cast<double>(engine.lowerBound) * perPoint;
    separation.rmsLowerBound = std::sqrt(separation.lowerBound);
    // A perfect fit has an error of 0, so no ratio exists and the field keeps its initial value.
    if (result.meanSquaredError > 0.0) {
        separation.ratio = separation.lowerBound / result.meanSquaredError;
    }
    separation.goal = static_cast<double>(engine.goal) * perPoint;
    separation.proven = engine.proven;
    separation.ambiguous = engine.ambiguous;
    separation.end = engine.end;
    separation.answersReplaced = engine.answersReplaced;
    if (engine.hasRunnerUp) {
        AlignResult::RunnerUp runnerUp;
        runnerUp.rotationAngleDegrees = engine.runnerUpAngle * 180.0 / kPi;
        runnerUp.meanSquaredError = static_cast<double>(engine.runnerUpError) * perPoint;
        runnerUp.rmsError = std::sqrt(runnerUp.meanSquaredError);
        runnerUp.transform = transformInFileUnits(engine.runnerUp, problem.normalisation);
        // Where each pose puts the data's centre, compared.
        const double* centre = problem.normalisation.data.centre.data();
        // Translation columns alone would mislead when the rotations differ, as they depend on
        // where the file's origin lies. Moving the data's centre by each pose measures how far
        // apart the clouds themselves end up.
        const std::array<double, 3> a = applyTransform(result.transform, centre);
        const std::array<double, 3> b = applyTransform(runnerUp.transform, centre);
        runnerUp.translationDistance =
            std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
        separation.runnerUp = runnerUp;
    }
    if (problem.settings.search.strict) {
        separation.exactLowerBound = engine.exactLowerBound * perPoint;
    }
    return separation;
}

}  // namespace

const char* proofCovers(const SearchSettings& search) {
    // Strict is tested first because prepareAlignment switches honest bounds on with it; the other
    // order would never reach the stronger statement.
    if (search.strict) {
        return "the exact distances to the model points kept, and the grid's";
    }
    return search.honestBounds ? "the grid's distances" : "the grid's distances, within the tolerance";
}

// Obtains the model, from the cache or by building it, and leaves the search to the other
// overload. Time spent on the cache counts as model time.
AlignResult runAlignment(const AlignProblem& problem, const std::string& gridCache, SearchObserver* observer) {
    const auto modelStart = std::chrono::steady_clock::now();
    GridCacheUse cache;
    const Model model = modelThroughGridCache(gridCache, problem.model, problem.settings.grid, cache);
    const double modelSeconds = wallSecondsSince(modelStart);
    // Replaces the whole result, so the model's time and the cache's fields can only be filled in
    // after it.
    AlignResult result = runAlignment(problem, model, observer);
    result.modelSeconds = modelSeconds;
    finishGridCache(cache);  // a built grid is written while the search runs
    // The cache's fields are copied after finishGridCache, so whatever it records while finishing
    // is included.
    result.gridCacheFile = cache.file;
    result.gridLoaded = cache.loaded;
    // The cache's warnings first, as they happened.
    result.warnings.insert(result.warnings.begin(), cache.warnings.begin(), cache.warnings.end());
    return result;
}

// Takes the model as given and does not compare it with the problem: it must come from
// problem.model and the problem's grid settings, or the cell size and conversions below would
// describe another grid.
AlignResult runAlignment(const AlignProblem& problem, const Model& model, SearchObserver* observer) {
    AlignResult result;
    const auto searchStart = std::chrono::steady_clock::now();
    result.engine = registerCloud(model, problem.data, problem.settings.search, observer);
    result.searchSeconds = wallSecondsSince(searchStart);

    // Still the pose for the scaled data. The data scale is left out until the end because the
    // separation below compares poses in these units.
    result.transform = transformInFileUnits(result.engine.pose, problem.normalisation);
    const double scale = problem.normalisation.model.scale;
    result.trimFraction = static_cast<double>(problem.settings.search.trimFraction);
    result.tolerance = problem.tolerance;
    const TrimEstimate& estimate = result.engine.trimEstimate;
    if (estimate.made) {
        AlignResult::TrimChoice choice;
        choice.overlap = static_cast<double>(estimate.overlap);
        choice.overlapDistance = static_cast<double>(estimate.overlapDistance) / scale;
        choice.changed = estimate.changed;
        choice.overlapTooSmall = estimate.overlapTooSmall;
        // Saves the trim the search began with before the next line overwrites it with the
        // estimate.
        choice.firstGuess = result.trimFraction;
        result.trimChoice = choice;
        result.trimFraction = static_cast<double>(estimate.trimFraction);
        if (estimate.changed && problem.settings.search.toleranceFollowsTrim) {
            result.tolerance = static_cast<double>(estimate.mseThreshold) / (scale * scale);
        }
    }
    // Turns a sum of squared errors over the counted points into a mean in file units squared.
    // With 1000 points and a scale of 0.01 it is 1 / (1000 * 0.0001) = 10, so a sum of 0.5 becomes
    // 5.
    const double perPoint = 1.0 / (static_cast<double>(result.engine.inlierCount) * scale * scale);
    result.meanSquaredError = static_cast<double>(result.engine.error) * perPoint;
    result.rmsError = std::sqrt(result.meanSquaredError);
    result.lowerBound = static_cast<double>(result.engine.provenLowerBound) * perPoint;
    result.gap = result.meanSquaredError - result.lowerBound;
    // Compares the engine's own numbers, so rounding in the conversion cannot flip the answer; an
    // error equal to the limit counts as reached.
    result.errorBelowTolerance = !(result.engine.error > result.engine.epsilon);
    // The first test skips a problem whose cell size was not set and guards the division in the
    // message.
    if (problem.cellSize > 0.0 && result.rmsError > kManyCells * problem.cellSize) {
        char text[320];
        std::snprintf(text, sizeof text,
                      "the fit's RMS error (%.4g file units) is %.0f grid cells, far more than two samplings of one "
                      "surface leave: the clouds may not be of the same object, or overlap less than the %.0f%% "
                      "that count (--overlap)",
                      result.rmsError, result.rmsError / problem.cellSize, 100.0 * (1.0 - result.trimFraction));
        result.warnings.push_back(text);
    }
    if (problem.settings.search.strict) {
        AlignResult::Exact exact;
        exact.meanSquaredError = result.engine.exactError * perPoint;
        exact.rmsError = std::sqrt(exact.meanSquaredError);
        exact.lowerBound = result.engine.exactLowerBound * perPoint;
        exact.gap = exact.meanSquaredError - exact.lowerBound;
        // The margin is a distance and not a squared error, so it is divided by the scale once and
        // not by the number of points.
        exact.margin = result.engine.strictMargin / scale;
        result.exact = exact;
    }
    if (problem.settings.search.separation) {
        result.separation = separationInFileUnits(result.engine.separation, problem, result, perPoint);
        // The runner-up gets its data scale only now, after its distance from the answer has been
        // measured.
        if (result.separation->runnerUp) {
            applyDataScale(result.separation->runnerUp->transform, problem.dataScale);
        }
    }
    // Comes last, and once only: from here on the transform applies to the data file's own
    // coordinates.
    applyDataScale(result.transform, problem.dataScale);
    return result;
}

// Needs the same clouds prepareAlignment saw, in full and unscaled, since the guard sample holds
// indices into the data. When refinement is off, the result is left untouched.
void refineAlignment(const AlignProblem& problem, const double* model, size_t modelCount, const double* data,
                     size_t dataCount, AlignResult& result) {
    if (!problem.refine) {
        return;
    }
    // Declared outside the block because data may point into it until refinePose returns. The
    // caller's array is const, so the scaling is done on a copy, and only when there is a factor
    // to apply.
    std::vector<double> scaled;
    if (problem.dataScale != 1.0) {
        scaled.assign(data, data + 3 * dataCount);
        for (double& v : scaled) v *= problem.dataScale;
        data = scaled.data();
    }
    RefinementSettings settings;
    // The trim and tolerance come from the result and not from the problem, so the refinement
    // follows any estimate the search made.
    settings.trimFraction = result.trimFraction;
    settings.maxDataPoints = problem.refinePoints;
    settings.seed = problem.seed;
    settings.threads = problem.settings.search.threads;
    settings.basinAngleDegrees = problem.separationAngleDegrees;
    settings.tolerance = result.tolerance;
    settings.guardSample = problem.dataSample;
    // The proven pose for the scaled data: the engine's own, before the data
    // scale goes into it.
    const Matrix4 start = transformInFileUnits(result.engine.pose, problem.normalisation);
    result.refinement = refinePose(model, modelCount, data, dataCount, start, settings);
    // The refined pose is stored beside result.transform and does not replace it, so the pose the
    // bounds were proven for stays available.
    applyDataScale(result.refinement->transform, problem.dataScale);
}

}  // namespace cloudreg::align
