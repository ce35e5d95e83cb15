#pragma once

// The engine's results as Python classes, each read straight from the
// engine's own struct: Result (RegistrationResult), Statistics, Separation
// and SeparationStatistics. Matrices come out as read-only float64 arrays.

#include <pybind11/numpy.h>

#include <cstddef>

#include "cloudreg/Registration.h"

namespace cloudreg::python {

namespace py = pybind11;

// A read-only copy: a result's arrays may be handed on, never changed.
py::array_t<double> frozen(py::array_t<double> array);

template <size_t Rows, size_t Columns, typename Matrix>
py::array_t<double> matrixArray(const Matrix& matrix) {
    py::array_t<double> array({static_cast<py::ssize_t>(Rows), static_cast<py::ssize_t>(Columns)});
    auto at = array.mutable_unchecked<2>();
    for (size_t r = 0; r < Rows; ++r) {
        for (size_t c = 0; c < Columns; ++c) {
            at(static_cast<py::ssize_t>(r), static_cast<py::ssize_t>(c)) = matrix[r][c];
        }
    }
    return frozen(std::move(array));
}

// "  [ 0.1234567  ...]" per row, as the reprs print a matrix.
std::string matrixRows(const py::handle& matrix, const char* format);

void addResults(py::module_& module);

}  // namespace cloudreg::python
