// clear_grid_cache: the grid cache folder of align(grid_cache="auto") emptied.

#include <pybind11/stl.h>

#include "align/GridCacheFolder.h"
#include "python/src/Bindings.h"

namespace cloudreg::python {

// Adds clear_grid_cache to the module: a call runs align::clearGridCache and turns its outcome
// into a dict, with a (path, bytes) tuple for each removed entry, the reported problems, and None
// for an empty folder name.
void addGridCache(py::module_& module) {
    module.def("clear_grid_cache", [] {
        const align::ClearedGridCache cleared = align::clearGridCache();
        py::list removed;
        for (const align::GridCacheEntry& entry : cleared.removed) {
            removed.append(py::make_tuple(entry.path, entry.bytes));
        }
        py::dict out;
        out["folder"] = cleared.folder.empty() ? py::object(py::none()) : py::str(cleared.folder);
        out["removed"] = removed;
        out["problems"] = cleared.problems;
        return out;
    });
}

}  // namespace cloudreg::python
