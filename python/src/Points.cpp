#include "python/src/Points.h"

#include <cmath>
#include <cstring>
#include <string>

namespace cloudreg::python {

namespace {

// The engine refuses coordinates beyond this magnitude; checked here already
// so that no double too large for a float is ever narrowed to one.
constexpr double kLargestCoordinate = 1e12;

[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

std::string shapeText(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
        if (axis > 0) text += ", ";
        text += std::to_string(array.shape(axis));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// `object` as an (N, 3) array of real numbers, N >= 1: float32 and float64
// in native byte order as they are, integers and other real floats converted
// to float64 (that one extra copy is theirs alone). Raises TypeError for what
// holds no real numbers, ValueError for a wrong shape or no points.
py::array coordinateArray(const py::handle& object, const char* name) {
    py::object converted;
    try {
        converted = py::module_::import("numpy").attr("asarray")(object);
    } catch (py::error_already_set& failed) {
        raise(PyExc_TypeError, std::string(name) + ": cannot be read as an array of points (" + failed.what() + ")");
    }
    py::array array = py::reinterpret_borrow<py::array>(converted);
    const py::dtype type = array.dtype();
    const char kind = type.kind();
    if (kind != 'f' && kind != 'i' && kind != 'u') {
        raise(PyExc_TypeError, std::string(name) + ": dtype " +
                                   py::str(static_cast<const py::handle&>(type)).cast<std::string>() +
                                   " holds no real numbers; coordinates must be floats or integers");
    }
    if (array.ndim() != 2 || array.shape(1) != 3) {
        raise(PyExc_ValueError,
              std::string(name) + ": must have shape (N, 3), one x y z row per point; got shape " + shapeText(array));
    }
    if (array.shape(0) == 0) {
        raise(PyExc_ValueError, std::string(name) + ": has no points");
    }
    const bool native = type.attr("isnative").cast<bool>();
    if (kind == 'f' && native && (type.itemsize() == 4 || type.itemsize() == 8)) {
        return array;
    }
    return array.attr("astype")(py::dtype::of<double>());
}

std::string pointProblem(const char* name, size_t point, double value) {
    return std::string(name) + ": point " + std::to_string(point) + " has the coordinate " +
           py::repr(py::float_(value)).cast<std::string>() +
           (std::isfinite(value) ? ", beyond 1e12 in magnitude" : ", which is not finite");
}

// Visits every coordinate of an (N, 3) float32 or float64 array in row order,
// through its strides, after checking it is finite and within `largest`
// (the engine's range, or none for the alignment rules, which hold the
// clouds to their own after the data scale, as the program does):
// visit(index of the coordinate, value as double).
template <typename Value, typename Visit>
void visitCoordinates(const py::array& array, const char* name, double largest, Visit&& visit) {
    const auto* base = static_cast<const char*>(array.data());
    const py::ssize_t rows = array.shape(0);
    const py::ssize_t rowStride = array.strides(0);
    const py::ssize_t columnStride = array.strides(1);
    for (py::ssize_t row = 0; row < rows; ++row) {
        const char* at = base + row * rowStride;
        for (int column = 0; column < 3; ++column) {
            Value raw;
            std::memcpy(&raw, at + column * columnStride, sizeof raw);
            const double value = static_cast<double>(raw);
            if (!std::isfinite(value) || !(std::fabs(value) <= largest)) {
                raise(PyExc_ValueError, pointProblem(name, static_cast<size_t>(row), value));
            }
            visit(static_cast<size_t>(row) * 3 + static_cast<size_t>(column), value);
        }
    }
}

template <typename Visit>
void visitAny(const py::array& array, const char* name, Visit&& visit, double largest = kLargestCoordinate) {
    if (array.dtype().itemsize() == 4) {
        visitCoordinates<float>(array, name, largest, visit);
    } else {
        visitCoordinates<double>(array, name, largest, visit);
    }
}

}  // namespace

std::vector<Point3> enginePoints(const py::handle& object, const char* name) {
    const py::array array = coordinateArray(object, name);
    std::vector<Point3> points(static_cast<size_t>(array.shape(0)));
    float* out = &points.front().x;  // Point3 is three packed floats
    visitAny(array, name, [out](size_t index, double value) { out[index] = static_cast<float>(value); });
    return points;
}


Xyz xyzPoints(const py::handle& object, const char* name) {
    Xyz xyz;
    xyz.owner = coordinateArray(object, name);
    xyz.count = static_cast<size_t>(xyz.owner.shape(0));
    const bool direct = xyz.owner.dtype().itemsize() == 8 &&
                        (xyz.owner.flags() & py::array::c_style) == py::array::c_style;
    if (direct) {
        visitAny(
            xyz.owner, name, [](size_t, double) {}, HUGE_VAL);
        xyz.data = static_cast<const double*>(xyz.owner.data());
    } else {
        xyz.copy.resize(xyz.count * 3);
        double* out = xyz.copy.data();
        visitAny(
            xyz.owner, name, [out](size_t index, double value) { out[index] = value; }, HUGE_VAL);
        xyz.data = xyz.copy.data();
    }
    return xyz;
}

}  // namespace cloudreg::python
