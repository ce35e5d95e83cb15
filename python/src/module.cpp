// _cloudreg: the engine's public interface and the alignment rules of
// cloudreg-align for Python. The package cloudreg (python/cloudreg) checks the
// keyword arguments' types and fills the settings classes with them; the
// files beside this one convert the clouds, run the work with the
// interpreter's lock released, and hand the engine's own result structs
// back as Python classes. Here: the module's parts, and the engine's
// exceptions turned into Python's.

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

#include "cloudreg/cloudreg.h"
#include "python/src/Bindings.h"
#include "python/src/Settings.h"

namespace py = pybind11;
using namespace cloudreg::python;

void addMergeBindings(py::module_& module);

PYBIND11_MODULE(_cloudreg, module) {
    module.doc() = "The cloudreg engine: global rigid registration of two 3-D point clouds with a proof";
    module.attr("__version__") = CLOUDREG_VERSION;

    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) std::rethrow_exception(raised);
        } catch (const cloudreg::InvalidSetting& refused) {
            PyErr_SetString(PyExc_ValueError, (pythonName(refused.key()) + ": " + refused.what()).c_str());
        } catch (const cloudreg::InvalidCloud& refused) {
            PyErr_SetString(PyExc_ValueError, (refused.cloud() + ": " + refused.what()).c_str());
        } catch (const cloudreg::OutOfMemory& refused) {
            PyErr_SetString(PyExc_MemoryError, refused.what());
        } catch (const cloudreg::Error& failed) {
            PyErr_SetString(PyExc_RuntimeError, failed.what());
        }
    });

    addSettings(module);
    addResults(module);
    addRegister(module);
#ifdef CLOUDREG_WITH_OPEN3D
    // What reads or writes files, or follows cloudreg-align's rules.
    addBatchBindings(module);
    addMergeBindings(module);  // merge.cpp
    addAlignResults(module);
    addAlign(module);
    addGridCache(module);
    module.attr("WITH_OPEN3D") = true;
#else
    module.attr("WITH_OPEN3D") = false;
#endif
}
