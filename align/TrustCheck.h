#pragma once

// What makes a run's answer untrustworthy however well the search proves it,
// found before the search where it can be and said in a user's words: a
// refusal when the answer would mean nothing, a warning when it may.
//
// - Spread (the rank of the points' covariance): an axis counts when the
//   cloud's RMS spread along it exceeds kFlatAxis of its widest spread, far
//   above single-precision noise (6e-8) and far below the thickness of any
//   real scan. Data whose points all coincide (one point repeated) are
//   refused: every rotation about that point fits alike. Points on a line
//   (two distinct points, colinear data or model) leave the rotation about
//   the line undetermined: a warning.
// - Too few model points: below kFewestModelPoints distinct points the
//   model describes no surface and the search against a dense scan all but
//   never ends (a model of 3 points ran until killed); refused. A model with
//   fewer points than the data points that count is a warning: the best
//   fit's error is then about the model's spacing, which the search may take
//   very long to prove within the tolerance.
// - Cells: every grid distance below a cell reads as 0, so the grid tells
//   poses apart only to about a cell. A model spanning fewer than
//   kFewestCellsAcross cells across its widest extent is refused: on the
//   shipped example 8 cells across gave a pose 179 degrees off with error 0,
//   16 the right one but called ambiguous, 32 a sound one. A cell edge above
//   kCellsPerToleranceDistance times the tolerance's distance (its square
//   root) is a warning: the tolerance is finer than the grid resolves (the
//   default tolerance is about 1.4 cells; the example's pose is still sound
//   and clear at 3.5 times, ambiguous at 7).
// - The fit: a proven pose whose RMS error is above kManyCells cells fits
//   far worse than two samplings of one surface (about one cell): a warning
//   that the clouds may not be of one object or overlap less than assumed.

#include <cstddef>
#include <optional>
#include <string>

namespace cloudreg::align {

constexpr double kFlatAxis = 1e-5;
constexpr size_t kFewestModelPoints = 16;
constexpr double kFewestCellsAcross = 16.0;
constexpr double kCellsPerToleranceDistance = 5.0;
constexpr double kManyCells = 10.0;

// How many axes the points spread along (0 to 3), and when that is 1 the
// line's direction. `scale` multiplies every coordinate first.
struct Spread {
    int rank = 0;
    double direction[3] = {0.0, 0.0, 0.0};
    double widest = 0.0;  // RMS spread along the widest axis, after scale
};
Spread spreadOf(const double* xyz, size_t count, double scale = 1.0);

// Distinct points among the first of `count`, counted up to `most`.
size_t distinctPoints(const double* xyz, size_t count, size_t most);

// The warning for a cloud ("data", "model") whose points lie on a line.
std::string lineWarning(const char* cloud, const Spread& spread);

}  // namespace cloudreg::align
