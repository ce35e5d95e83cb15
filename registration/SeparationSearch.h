#pragma once

// The separation of an answer from every other pose, run after the search on
// the same solver (SearchSettings::separation says what it proves and when
// it ends): first the ICP from the poses where a shape's other fits lie,
// for the runner-up, then a branch-and-bound of its own over the rotation
// cube that bounds from below the error of every pose whose rotation lies
// more than an angle from the answer's.
//
// The bound reads coarser, cache-sized views of the grid where a cube's
// rotations move each point by far more than a view's block
// (distance/PooledDistances.h), tries a bound over a quarter of the points
// first, and splits translations no finer than the rotations' slack: all of
// them valid lower bounds, so only the time changes.
//
// It works in batches: the open cubes of smallest bound (up to a fixed
// number, whatever the thread count), split at once, their children bounded
// on every thread against one goal, then taken in child order on the
// calling thread. A bound search is a pure function of the child and the
// goal, and the goal changes only between batches, so the result is the
// same at any thread count. With a fixed goal, every cube whose bound is
// below it has to be split before the goal is met whatever the order, so
// batches cost no extra work on a proof; they only let an ambiguous answer
// be seen a batch later.

#include "cloudreg/Registration.h"
#include "cloudreg/Settings.h"
#include "registration/RegistrationSolver.h"

namespace cloudreg {

// Runs the separation of the solver's optimum. A better pose found beyond the
// angle becomes the solver's optimum (its provenLowerBound held at or below
// the new error), and the separation starts again around it.
SeparationResult separateOptimum(RegistrationSolver& solver, const SearchSettings& settings);

// The angle between two rotations, from the Frobenius distance of their
// matrices (2 sqrt 2 sin(angle / 2)), which stays exact near 0 where the
// arc cosine of the trace does not. Radians, 0 to pi.
double rotationAngleBetween(const double a[3][3], const double b[3][3]);

}  // namespace cloudreg
