#pragma once

// The parts of _cloudreg, each adding its names to the module.

#include <pybind11/pybind11.h>

namespace cloudreg::python {

namespace py = pybind11;

void addSettings(py::module_& module);  // Settings.cpp
void addResults(py::module_& module);   // Results.cpp
void addRegister(py::module_& module);  // Register.cpp
#ifdef CLOUDREG_WITH_OPEN3D
void addAlignResults(py::module_& module);  // AlignResults.cpp
void addAlign(py::module_& module);         // Align.cpp
void addGridCache(py::module_& module);     // GridCache.cpp
#endif

}  // namespace cloudreg::python

// The batch of cloudreg-align (batch.cpp).
void addBatchBindings(pybind11::module_& module);
