// register and Model: the engine's own registration of clouds in its
// normalised units, its settings given as GridSettings and SearchSettings.

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "cloudreg/cloudreg.h"
#include "python/src/Bindings.h"
#include "python/src/Observer.h"
#include "python/src/Points.h"

namespace cloudreg::python {

namespace {

// The lock is released for the build, so other Python threads go on meanwhile and nothing in this
// function may touch a Python object. The returned Model is made before unlocked is destroyed, so
// the lock is held again once the caller has it.
Model buildModel(std::vector<Point3> points, const GridSettings& grid) {
    py::gil_scoped_release unlocked;
    return Model(std::move(points), grid);
}

// Shared by Model.register and the module's register. The observer and the result are declared
// outside the inner block because both are needed after the search, when the lock has been taken
// back.
RegistrationResult registerData(const Model& model, const std::vector<Point3>& data, const SearchSettings& search,
                                const py::object& progress) {
    PythonObserver observer(progress, 0.0);
    RegistrationResult result;
    {
        // The order of these two matters: locals are destroyed in reverse, so the lock is taken
        // back first and interrupts goes while it is held, also when registerCloud throws.
        const InterruptStopsSearch interrupts(observer.stop());
        py::gil_scoped_release unlocked;
        result = registerCloud(model, data.data(), data.size(), search, &observer);
    }
    // Called with the lock held and before the return, so an exception thrown here reaches Python
    // in place of the result.
    observer.raisePending();
    return result;
}

}  // namespace

void addRegister(py::module_& module) {
    py::class_<Model>(module, "Model")
        .def(py::init([](const py::handle& points, const GridSettings& grid) {
                 // The order here decides which error a caller sees when several apply: the grid
                 // settings, then the array's form, then the points against the grid.
                 checkGridSettings(grid);
                 std::vector<Point3> converted = enginePoints(points, "points");
                 Model::checkPoints(converted.data(), converted.size(), grid);
                 return buildModel(std::move(converted), grid);
             }),
             py::arg("points"), py::arg("grid"))
        .def_property_readonly("size", &Model::size)
        .def_property_readonly("grid_size", [](const Model& m) { return m.gridSettings().gridSize; })
        .def_property_readonly("expand_factor", [](const Model& m) { return m.gridSettings().expandFactor; })
        .def_property_readonly("grid_min",
                               [](const Model& m) {
                                   const auto g = m.gridGeometry();
                                   return py::make_tuple(g.min[0], g.min[1], g.min[2]);
                               })
        .def_property_readonly("grid_side", [](const Model& m) { return m.gridGeometry().side; })
        .def_property_readonly("cell_size", [](const Model& m) { return m.gridGeometry().cellSize; })
        .def_property_readonly("build_seconds", &Model::buildSeconds)
        .def(
            "register",
            [](const Model& model, const py::handle& data, const SearchSettings& search, const py::object& progress) {
                checkSearchSettings(search);
                // This vector must live until registerData returns, since registerCloud is handed
                // only its address and length.
                const std::vector<Point3> points = enginePoints(data, "data");
                // The data are checked by the registration itself, before it searches.
                return registerData(model, points, search, progress);
            },
            py::arg("data"), py::arg("search"), py::arg("progress"));

    module.def(
        "register",
        [](const py::handle& modelPoints, const py::handle& data, const GridSettings& grid,
           const SearchSettings& search, const py::object& progress) {
            // Everything is checked before the grid, the slow part, is built.
            checkGridSettings(grid);
            checkSearchSettings(search);
            std::vector<Point3> model = enginePoints(modelPoints, "model");
            const std::vector<Point3> points = enginePoints(data, "data");
            Model::checkPoints(model.data(), model.size(), grid);
            // Both checks read model, so they have to stay above the std::move that gives its
            // points to buildModel.
            checkRegistration(points.data(), points.size(), model.data(), model.size(), search);
            const Model built = buildModel(std::move(model), grid);
            return registerData(built, points, search, progress);
        },
        py::arg("model"), py::arg("data"), py::arg("grid"), py::arg("search"), py::arg("progress"));
}

}  // namespace cloudreg::python
