#pragma once

// How two clouds in a user's own coordinates and units become one problem in
// the engine's normalised units, and how the answer goes back.
//
// Each cloud is moved by its own centroid and both are scaled by one common
// factor, 1 / the model's radius (the largest distance of a model point from
// the model's centroid): the model then lies in the unit ball, and because
// the scale is common the problem stays rigid. The data's centroid is at the
// origin, so the engine's translation is where the pose takes the data's
// centroid, relative to the model's.
//
// The translation domain contains that point. The points of the data that lie
// on the model (a fraction F of them: 1 - the trim fraction) have their
// centroid inside the model's convex hull, so within the unit ball once
// moved; the other points (outliers, or parts the model lacks) lie within the
// data's radius r of the data's centroid, so they pull the centroid of all
// points at most 2 (1 - F) r away from the first one. A cube of half-width
// 1 + 2 (1 - F) r, plus 5% of the radius for noise on the surface, therefore
// holds the answer wherever the two clouds lie in the files, whatever part of
// the model the data covers.

#include <array>
#include <cstddef>
#include <vector>

#include "cloudreg/Point3.h"
#include "cloudreg/RigidTransform.h"
#include "cloudreg/Registration.h"

namespace cloudreg::align {

// The pose of the files' coordinates, model ~ T * data: the engine's one
// transform type under the name the align layer's code has for it.
using Matrix4 = RigidTransform;

// normalised = scale * (p - centre)
struct Similarity {
    std::array<double, 3> centre{0.0, 0.0, 0.0};
    double scale = 1.0;
};

struct Normalisation {
    Similarity model;
    Similarity data;           // the same scale as the model's
    double modelRadius = 1.0;  // file units
    double dataRadius = 0.0;   // normalised units, of the points the engine sees
};

// The centroid of `count` points (x y z each), summed in double in file order.
std::array<double, 3> centroidOf(const double* xyz, size_t count);

// The normalisation of a model and of the data points the engine will see.
// The model must have a point away from its centroid (checked by the caller).
Normalisation normalisationFor(const double* model, size_t modelCount, const double* data, size_t dataCount);

// The half-width of the translation cube, in normalised units, that holds the
// answer when a fraction `inlierFraction` of the data lies on the model.
double translationHalfWidth(const Normalisation& normalisation, double inlierFraction);

// The points at `indices` (all of them when `indices` is empty), normalised
// and rounded to float.
std::vector<Point3> normalisedPoints(const Similarity& similarity, const double* xyz, size_t count,
                                     const std::vector<size_t>& indices);

// The engine's pose in normalised units as a transform of the files'
// coordinates: model = c_m + R (d - c_d) + t / s, so T = [R | c_m - R c_d + t / s].
Matrix4 transformInFileUnits(const Pose& normalised, const Normalisation& normalisation);

// T * p for a point, in double.
using cloudreg::applyTransform;

}  // namespace cloudreg::align
