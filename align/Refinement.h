#pragma once

// The last step of an alignment: the search's pose, proven on a sample of
// the data against a distance grid, made as precise as the whole clouds
// allow, without leaving the basin the search proved.
//
// How, and why:
// - Double precision throughout, the model moved to its centroid and the
//   data to theirs: file coordinates may lie a million units from the
//   origin, where a float's step is already 0.06 units.
// - A kd-tree over the whole model, never a sample: a sample's spacing is a
//   floor under the precision of the pairs.
// - Point-to-plane pairs, against the plane of the 16 model points nearest
//   the paired one (the smallest principal axis of their spread). The data
//   slide along the surface instead of waiting for pairs to creep across
//   the model's spacing, so a few iterations reach the clouds' optimum.
//   16 neighbours average a scanned model's noise of about the spacing (the
//   normal's error falls with their number) and reach about two spacings,
//   where a surface is still flat; 8 to 24 gave the same precision on the
//   benchmark scans, and the normals are a third of the work on one thread.
//   Normals are made only for the model points that get paired, each from
//   its own neighbours alone, so every normal is the same whatever the
//   threads and whichever points needed one before. A model point whose
//   neighbours do not span a plane (fewer than 3 of them, or a line) pairs
//   point-to-point, all three axes.
// - Trimmed: each iteration keeps the (1 - trimFraction) share of the data
//   points nearest the model (ties by index), counted as the search counts
//   (cloudreg::inlierCountFor), so the parts the model lacks and the
//   outliers the search ignored are ignored here too.
// - Weighted: each kept pair by Tukey's biweight of its distance, at 4.685
//   times 1.4826 times the kept distances' median (their robust spread).
//   Trimming alone keeps the outliers that fall nearer the model than the
//   worst noisy inliers; with 30% outliers uniform in the box the weight
//   takes the rotation error from 3.7 to 0.08 degrees (RefinementTest),
//   and it changes nothing measurable without outliers.
// - The linearised least squares (a small rotation about the model's
//   centroid and a translation, 6 x 6) solved by an eigen-decomposition
//   that leaves out what the surface does not fix (a sphere's turns, a
//   plane's slides), so that those keep the start's value instead of
//   running off. The step is applied as the exact rotation of its angle and
//   axis, the product re-orthonormalised.
// - Stops when a step turns by less than 1e-9 rad and moves by less than
//   1e-9 of the model's radius, when the pairs come back to those of an
//   earlier iteration but the last (a few pairs flipping to and fro: from
//   there the same steps would go round for ever; on the benchmark scans
//   they were 1e-4 degrees or less for 20,000 points, up to 0.08 degrees
//   for 300), or after maxIterations. Trimming makes the iterations
//   converge linearly, each step about half the one before: 8 to 26
//   iterations on the benchmark scans.
// - A data point's nearest model point is searched again only when it may
//   have changed: when the point has moved by less than half the gap
//   between its nearest and second nearest model points at its last
//   search, no other model point can have come nearer; and a search starts
//   from the two it found last, at their new distances, which prunes most
//   of the tree. Still the exact nearest point (of two at the same
//   distance, the one found first); on one thread the whole refinement of
//   the benchmark (bench/refinement_bench) takes 0.16 s instead of 0.45 s.
// - Every sum is over fixed chunks of points, whatever the thread count,
//   added in chunk order: 1 and 15 threads give the same bits.
// - fitnessDistance is 2% of the model's radius, the share the search's
//   default tolerance is made of, or 3 times the model's median point
//   spacing (nearest other model point, over a seeded sample of 4000 model
//   points) when that is more. A data point within it lies on the model
//   within what scan noise of about 1% of the radius per coordinate (0.5%
//   of the diagonal) leaves; on the full and half benchmark scans 95% of
//   the data points of the right pose are within it, and 25% or fewer at a
//   pose 30 degrees off. The spacing term is for sparse models, whose points stand farther
//   apart than that. Coincident model points count once; a model of one
//   point has a fitness distance of 0.
//
// The basin guard: the search's pose is proven, the refined one is not, so
// the refined pose is taken only when it stays within basinAngleDegrees of
// the start's rotation and, over the points the search scored (guardSample),
// its trimmed mean squared error (exact distances to the nearest model
// point, as many points counted as the search counts) is at most the
// start's plus `tolerance`. The search's own ICP leaves the start at the
// point-to-point optimum of that very sample, so a refinement that fits
// every other point better fits it a little worse: give the search's
// tolerance. On the 18 benchmark scans (bench/align-vs-ransac) the sample's
// error rose by at most 1% of that tolerance, and every refinement was
// taken; at a tolerance of 0, 16 of them were refused.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "align/Normalisation.h"

namespace cloudreg::align {

struct RefinementSettings {
    double trimFraction = 0.1;        // fraction of the data points that do not count, as the search's
    size_t maxDataPoints = 100000;    // beyond it a seeded even sample (sampleIndices with `seed`)
    uint64_t seed = 1;                // also of the model's sample for its spacing
    int threads = 0;                  // 0: every processor; results identical at any count
    int maxIterations = 50;           // 0: the start is measured, not refined
    double basinAngleDegrees = 10.0;  // the refined rotation must stay within this angle of the start's
    // The refined pose's trimmed mean squared error over `guardSample` (exact nearest-model-point
    // distances, file units squared per counted point) may exceed the start pose's by at most this:
    double tolerance = 0.0;
    std::vector<size_t> guardSample;  // indices of the data points the search scored (empty: skip that check)
};

struct RefinementResult {
    // false: the refinement was refused (it would have left the basin, or
    // there was nothing to refine); transform == start.
    bool accepted = false;
    std::string refusal;  // why, in a user's words, when not accepted
    Matrix4 transform{};  // the refined pose (file units, model ~ T * data), or the start when refused
    // Over the data points that count (the (1 - trim) nearest),
    // point-to-point to the nearest model point, file units, at `transform`.
    double rmsError = 0.0;
    double fitness = 0.0;          // fraction of the refinement's data points within fitnessDistance of a model point
    double inlierRms = 0.0;        // RMS distance of those points, file units
    double fitnessDistance = 0.0;  // file units: 2% of the model's radius, or 3 of its point spacings if more
    size_t points = 0;             // data points the refinement used
    int iterations = 0;            // steps applied
    // The iteration came to rest: a step turned by less than 1e-9 rad and
    // moved by less than 1e-9 of the model's radius, or the pairs came back
    // to those of an earlier iteration (then the same steps would go round
    // again, each of about lastStepDegrees). false: maxIterations ended it.
    bool converged = false;
    double lastStepDegrees = 0.0;  // the rotation of the last step taken
    // Of the refined pose, also when it was refused: the rotation angle
    // between it and the start, and how far it puts the data's centroid (of
    // all data points) from where the start puts it, file units.
    double movedDegrees = 0.0;
    double movedDistance = 0.0;
    // Over guardSample, file units squared per counted point, at the start
    // and at the refined pose, also when refused for them; 0 with no guard
    // sample or when the turn was refused first.
    double guardStartError = 0.0;
    double guardRefinedError = 0.0;
    double seconds = 0.0;  // wall
};

// model: modelCount points (x y z doubles, file units), the whole model.
// data: dataCount points, file units. start: the proven pose.
//
// Throws InvalidSetting (the key is the field's name: "trimFraction",
// "maxDataPoints", "threads", "maxIterations", "basinAngleDegrees",
// "tolerance", "guardSample") for a setting out of range; nothing for any
// cloud or start. Refused, with the start kept and a reason, rather than
// refined: no model or no data points, a coordinate that is not finite,
// a start that is not a rigid transform, too few data points for one to
// count after trimming. A model too small for normals (fewer than 3 points)
// still refines, point-to-point.
RefinementResult refinePose(const double* model, size_t modelCount, const double* data, size_t dataCount,
                            const Matrix4& start, const RefinementSettings& settings);

}  // namespace cloudreg::align
