#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloudreg/Point3.h"
#include "cloudreg/Settings.h"

namespace cloudreg {

struct ModelData;  // the grid and the kd-tree; defined inside the library

/// A model cloud prepared for registration: its distance grid and the
/// kd-tree of its points, built once by the constructor. A Model is
/// read-only afterwards, so any number of registrations may use it, from any
/// number of threads at once. Copies share the same built data; a Model
/// that was moved from throws Error from every member.
class Model {
public:
    /// Copies the points and builds the grid and the kd-tree. Throws
    /// InvalidSetting for unusable grid settings, InvalidCloud for an empty
    /// model, one with a coordinate that is not finite or beyond 1e12 in
    /// magnitude, one whose points all coincide (the grid would have no
    /// extent) or whose points fall into fewer than 8 distinct cells of the
    /// grid (fewer than its distinct points, when it has fewer than 8): cells
    /// that coarse cannot tell the points apart, which a point far from the
    /// rest or a large expand factor causes. OutOfMemory when the grid cannot
    /// be allocated.
    Model(const Point3* points, size_t count, const GridSettings& grid = GridSettings{});
    /// The same, taking the points over without a copy.
    explicit Model(std::vector<Point3> points, const GridSettings& grid = GridSettings{});

    /// The checks of the constructor on the points alone, for a caller that
    /// wants to report a bad model before it does other work. Throws
    /// InvalidCloud.
    static void checkPoints(const Point3* points, size_t count);
    /// Every check of the constructor, the points against the grid settings
    /// included, without building anything. Throws InvalidCloud or
    /// InvalidSetting.
    static void checkPoints(const Point3* points, size_t count, const GridSettings& grid);

    /// Where the grid lies, in point units.
    struct GridGeometry {
        double min[3];    ///< lower corner of the grid cube
        double side;      ///< edge of the grid cube
        double cellSize;  ///< edge of one cell: the resolution of every error and bound
    };

    size_t size() const;
    const GridSettings& gridSettings() const;
    GridGeometry gridGeometry() const;
    /// Processor seconds the constructor spent on the grid and the kd-tree
    /// (for a loaded model: on reading the grid and building the kd-tree).
    double buildSeconds() const;

    /// Writes the grid, and what it was built from, to `file` for loadGrid,
    /// through a new file in the same folder renamed over it once complete.
    /// Throws Error ("Cannot write grid cache 'FILE': REASON").
    void saveGrid(const std::string& file) const;
    /// The model of `points` with the grid read from `file` instead of built,
    /// when the file is whole and was saved from the same points (bytes),
    /// grid size, expand factor (bits) and distance method; the kd-tree is
    /// built, `points` taken over. Otherwise nothing, `points` untouched and
    /// the reason in `whyNot` ("does not exist", "is truncated", "was built
    /// for other model points", "was built with exact distances, not
    /// propagated ones", ...). Throws as the constructor does.
    static std::optional<Model> loadGrid(const std::string& file, std::vector<Point3>& points,
                                         const GridSettings& grid = GridSettings{}, std::string* whyNot = nullptr);

    /// For the library's own use. Every member reads the built data through
    /// it: a Model that was moved from holds none, and throws Error.
    const ModelData& data() const;

private:
    explicit Model(std::shared_ptr<const ModelData> data) : data_(std::move(data)) {}

    std::shared_ptr<const ModelData> data_;
};

}  // namespace cloudreg
