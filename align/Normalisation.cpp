/*
 * Turns clouds in file coordinates into the engine's input and its pose back again. Centres and
 * scale are computed once, by normalisationFor, and passed to the other functions, which keep no
 * state. Points, search width and returned pose must all use the same Normalisation, or the final
 * transform will not fit the files.
 */
#include "align/Normalisation.h"

#include <algorithm>
#include <cmath>

namespace cloudreg::align {

namespace {

// Largest distance of a point from `centre`.
double radiusAbout(const std::array<double, 3>& centre, const double* xyz, size_t count) {
    double largest = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double dx = xyz[3 * i] - centre[0];
        const double dy = xyz[3 * i + 1] - centre[1];
        const double dz = xyz[3 * i + 2] - centre[2];
        // Squared distances are compared, so one root at the end suffices.
        largest = std::max(largest, dx * dx + dy * dy + dz * dz);
    }
    return std::sqrt(largest);
}

constexpr double kSurfaceNoise = 0.05;  // of the model's radius

}  // namespace

std::array<double, 3> centroidOf(const double* xyz, size_t count) {
    std::array<double, 3> sum{0.0, 0.0, 0.0};
    for (size_t i = 0; i < count; ++i) {
        for (int a = 0; a < 3; ++a) {
            sum[a] += xyz[3 * i + a];
        }
    }
    for (double& component : sum) {
        // An empty cloud gets the origin instead of 0/0.
        component = count > 0 ? component / static_cast<double>(count) : 0.0;
    }
    return sum;
}

Normalisation normalisationFor(const double* model, size_t modelCount, const double* data, size_t dataCount) {
    Normalisation result;
    result.model.centre = centroidOf(model, modelCount);
    result.data.centre = centroidOf(data, dataCount);
    result.modelRadius = radiusAbout(result.model.centre, model, modelCount);
    // When all model points coincide the radius is 0; scale 1 avoids dividing by it.
    const double scale = result.modelRadius > 0.0 ? 1.0 / result.modelRadius : 1.0;
    result.model.scale = scale;
    result.data.scale = scale;
    result.dataRadius = radiusAbout(result.data.centre, data, dataCount) * scale;
    return result;
}

double translationHalfWidth(const Normalisation& normalisation, double inlierFraction) {
    // With inlierFraction 0.8 and dataRadius 1.5 the result is 1 + 0.05 + 2 * 0.2 * 1.5 = 1.65.
    const double outside = std::clamp(1.0 - inlierFraction, 0.0, 1.0);
    return 1.0 + kSurfaceNoise + 2.0 * outside * normalisation.dataRadius;
}

std::vector<Point3> normalisedPoints(const Similarity& similarity, const double* xyz, size_t count,
                                     const std::vector<size_t>& indices) {
    const size_t n = indices.empty() ? count : indices.size();
    std::vector<Point3> points(n);
    for (size_t i = 0; i < n; ++i) {
        const double* p = xyz + 3 * (indices.empty() ? i : indices[i]);
        // Subtracting in double before rounding matters: near 500000 a float resolves only about
        // 0.03.
        points[i] = {static_cast<float>((p[0] - similarity.centre[0]) * similarity.scale),
                     static_cast<float>((p[1] - similarity.centre[1]) * similarity.scale),
                     static_cast<float>((p[2] - similarity.centre[2]) * similarity.scale)};
    }
    return points;
}

Matrix4 transformInFileUnits(const Pose& normalised, const Normalisation& normalisation) {
    Matrix4 t{};
    const std::array<double, 3>& cm = normalisation.model.centre;
    const std::array<double, 3>& cd = normalisation.data.centre;
    for (int r = 0; r < 3; ++r) {
        double rotatedCentre = 0.0;
        for (int c = 0; c < 3; ++c) {
            t[r][c] = normalised.rotation[r][c];
            rotatedCentre += normalised.rotation[r][c] * cd[c];
        }
        // Dividing by the scale restores file units: at model radius 50 the scale is 0.02, so a
        // translation of 0.1 becomes 5. The rotation needs no such change because both clouds
        // share the scale.
        t[r][3] = cm[r] - rotatedCentre + normalised.translation[r] / normalisation.model.scale;
    }
    t[3] = {0.0, 0.0, 0.0, 1.0};
    return t;
}

}  // namespace cloudreg::align
