#include "distance/DistanceGrid.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "cloudreg/Error.h"
#include "distance/ExactDistanceTransform.h"
#include "distance/PropagationVolume.h"

namespace cloudreg {

namespace {

// The grid's preconditions are the caller's to keep (the engine rejects such
// settings and clouds before the build). Were they broken anyway, the bounding
// box would be read from a point that does not exist, no cell could be
// allocated, or the scale would be infinite; rather than run on into
// undefined behaviour the build throws, before it changes anything.
void requireBuildable(bool condition, const char* problem) {
    if (!condition) {
        throw Error(std::string("Cannot build the distance grid: ") + problem);
    }
}

// The largest value of a 16-bit offset, which bounds the cells along an axis.
constexpr int kLargestGridSize = 32767;

struct Box {
    double low[3];
    double high[3];
};

// Points [first, end) taken into `box`, in order: a coordinate replaces a
// bound only when strictly beyond it, so the bound kept is the first
// coordinate of its value (of the two zeros, the first met).
void widenBox(Box& box, const Point3* points, int first, int end) {
    for (int p = first; p < end; ++p) {
        const double xyz[3] = {static_cast<double>(points[p].x), static_cast<double>(points[p].y),
                               static_cast<double>(points[p].z)};
        for (int a = 0; a < 3; ++a) {
            if (xyz[a] < box.low[a]) box.low[a] = xyz[a];
            if (xyz[a] > box.high[a]) box.high[a] = xyz[a];
        }
    }
}

// The box of the points, starting from the first one. Many points are taken
// in fixed parts at once, each from bounds no coordinate can fail to pass,
// and the parts' bounds then taken in order by the same strict rule: the
// first coordinate of the extreme value wins either way, so the box is the
// one a single pass finds, bit for bit, whatever the threads.
Box boundingBox(const Point3* points, int count, const ParallelRunner& runner) {
    Box box{{static_cast<double>(points[0].x), static_cast<double>(points[0].y), static_cast<double>(points[0].z)},
            {static_cast<double>(points[0].x), static_cast<double>(points[0].y), static_cast<double>(points[0].z)}};
    constexpr int kPointsAPart = 1 << 16;
    const int parts = (count - 1 + kPointsAPart - 1) / kPointsAPart;
    if (runner.threads() == 1 || parts < 2) {
        widenBox(box, points, 1, count);
        return box;
    }
    std::vector<Box> partBoxes(static_cast<size_t>(parts),
                               Box{{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}});
    runner.forEach(parts, [&](int part) {
        const int first = 1 + part * kPointsAPart;
        widenBox(partBoxes[static_cast<size_t>(part)], points, first, std::min(count, first + kPointsAPart));
    });
    for (const Box& part : partBoxes) {
        for (int a = 0; a < 3; ++a) {
            if (part.low[a] < box.low[a]) box.low[a] = part.low[a];
            if (part.high[a] > box.high[a]) box.high[a] = part.high[a];
        }
    }
    return box;
}

}  // namespace

void DistanceGrid::build(const Point3* points, int count, int threads) {
    requireBuildable(count > 0, "the model has no points");
    requireBuildable(gridSize > 0 && gridSize <= kLargestGridSize, "the grid size must be between 1 and 32767");

    const ParallelRunner runner(threads);

    // The bounds are worked out aside and only kept once the cube is known to
    // have an extent. Each float coordinate is widened exactly once to double,
    // as when the model was handed over as three double arrays.
    const Box box = boundingBox(points, count, runner);
    double xLow = box.low[0], xHigh = box.high[0];
    double yLow = box.low[1], yHigh = box.high[1];
    double zLow = box.low[2], zHigh = box.high[2];

    // Grow each half extent about the box centre.
    const double xCentre = (xHigh + xLow) * 0.5;
    const double yCentre = (yHigh + yLow) * 0.5;
    const double zCentre = (zHigh + zLow) * 0.5;
    const double xHalf = (xHigh - xCentre) * expandFactor;
    const double yHalf = (yHigh - yCentre) * expandFactor;
    const double zHalf = (zHigh - zCentre) * expandFactor;
    xLow = xCentre - xHalf;
    xHigh = xHalf + xCentre;
    yLow = yCentre - yHalf;
    yHigh = yHalf + yCentre;
    zLow = zCentre - zHalf;
    zHigh = zHalf + zCentre;

    // Make it a cube on the widest axis, about the same centres.
    double side = xHigh - xLow;
    if (yHigh - yLow > side) side = yHigh - yLow;
    if (zHigh - zLow > side) side = zHigh - zLow;
    requireBuildable(side != 0.0, "the grid cube has no extent");
    const double half = side * 0.5;
    xMin = xCentre - half;
    xMax = half + xCentre;
    yMin = yCentre - half;
    yMax = half + yCentre;
    zMin = zCentre - half;
    zMax = half + zCentre;

    scale = static_cast<double>(gridSize) / side;

    // Memory: the working volume takes 10 bytes a cell, and the distances
    // then take the place of its offsets, so a build never holds more than the
    // 12-byte cell records would. A second build starts by giving the previous
    // distances back for the same reason; should the volume then not fit, the
    // grid is left without distances rather than with ones of other bounds.
    std::free(distances);
    distances = nullptr;

    if (method == DistanceMethod::Exact) {
        buildExactDistances(*this, points, count, runner);
        return;
    }
    PropagationVolume volume(gridSize, gridSize, gridSize, &runner);
    for (int p = 0; p < count; ++p) {
        const GridIndex cell = indexOfPoint(points[p].x, points[p].y, points[p].z);
        // A point whose cell falls outside the cube (within half a cell of an
        // upper face, when the box is not expanded) is simply not a seed.
        if (contains(cell)) {
            volume.plantSeed(cell.i, cell.j, cell.k);
        }
    }

    volume.propagate(runner);

    // The lengths in cells become model units, written over the offsets: the
    // float length is widened, divided and rounded back once. The squares
    // are read from their own block, so the planes are independent. Should
    // the threads fail to run, the grid is left without distances.
    distances = static_cast<float*>(volume.takeOffsetStorage());
    try {
        convertLengths(volume, runner);
    } catch (...) {
        std::free(distances);
        distances = nullptr;
        throw;
    }
    // The rest of the offsets' block goes back; a smaller block keeps its place.
    const size_t n = static_cast<size_t>(gridSize);
    if (void* shrunk = std::realloc(distances, n * n * n * sizeof(float))) {
        distances = static_cast<float*>(shrunk);
    }
}

void DistanceGrid::convertLengths(const PropagationVolume& volume, const ParallelRunner& runner) {
    runner.forEach(gridSize, [&](int i) {
        for (int j = 0; j < gridSize; ++j) {
            const int32_t* squared = volume.squaredRow(i, j);
            float* row = distances + cellOf(i, j, 0);
            for (int k = 0; k < gridSize; ++k) {
                float distance =
                    static_cast<float>(static_cast<double>(PropagationVolume::lengthOf(squared[k])) / scale);
                if (distance < 0.0f) distance = 0.0f;
                row[k] = distance;
            }
        }
    });
}

DistanceGrid::~DistanceGrid() { std::free(distances); }

float DistanceGrid::distanceOutside(int i, int j, int k) const {
    const int n = gridSize;
    // An index below the grid overshoots by itself (a negative count), one at
    // or above it by how far it passes the last cell; the index is then pulled
    // onto the border. indexOf keeps every index within 32 bits, so neither
    // difference can overflow.
    int overX = 0, overY = 0, overZ = 0;
    if (i < 0) {
        overX = i;
        i = 0;
    } else if (i >= n) {
        overX = i - n + 1;
        i = n - 1;
    }
    if (j < 0) {
        overY = j;
        j = 0;
    } else if (j >= n) {
        overY = j - n + 1;
        j = n - 1;
    }
    if (k < 0) {
        overZ = k;
        k = 0;
    } else if (k >= n) {
        overZ = k - n + 1;
        k = n - 1;
    }

    // The squared overshoot is summed in single precision, y term first, then
    // x, then z; only the square root is taken in double.
    const float fx = static_cast<float>(overX);
    const float fy = static_cast<float>(overY);
    const float fz = static_cast<float>(overZ);
    float squared = fy * fy + fx * fx;
    squared = squared + fz * fz;
    const float outside = static_cast<float>(std::sqrt(static_cast<double>(squared)));
    return static_cast<float>(static_cast<double>(outside) / scale + static_cast<double>(distances[cellOf(i, j, k)]));
}

}  // namespace cloudreg
