#pragma once

// A cloud from Python: any (N, 3) array of real numbers (or what NumPy reads
// as one), converted once, straight from the caller's memory through its
// strides, into what the engine or the alignment rules keep. No other copy
// is made of a float32 or float64 array, however it is laid out. Raises
// TypeError for what holds no real numbers, ValueError for a wrong shape, no
// points, or a coordinate that is not finite (or beyond the engine's range),
// each naming the cloud.

#include <pybind11/numpy.h>

#include <cstddef>
#include <vector>

#include "cloudreg/Point3.h"

namespace cloudreg::python {

namespace py = pybind11;

// The engine's points: each coordinate rounded once to the nearest float,
// as a point file's reader rounds its decimal text.
std::vector<Point3> enginePoints(const py::handle& object, const char* name);

// x y z doubles for the alignment rules: the caller's own memory when it is a
// C-ordered float64 array already, otherwise one converted copy.
struct Xyz {
    py::array owner;
    std::vector<double> copy;
    const double* data = nullptr;
    size_t count = 0;
};

Xyz xyzPoints(const py::handle& object, const char* name);

}  // namespace cloudreg::python
