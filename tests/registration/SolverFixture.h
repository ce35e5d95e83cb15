#pragma once

// Shared set-up of the registration tests: synthetic problems with a known
// pose, a configured and initialised solver, and answers computed without the
// solver's own search (full sorts instead of the partial selection).

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "registration/RegistrationSolver.h"
#include "tools/SyntheticSurface.h"

namespace fixture {

// A model cloud and a data cloud drawn separately from the same surface, the
// data moved so that truth maps it onto the model (model ~ R * data + t).
struct Problem {
    std::vector<Point3> model;
    std::vector<Point3> data;
    synthetic::Pose truth;
};

struct ProblemRecipe {
    int modelCount = 5000;
    int dataCount = 200;
    synthetic::Vector3 rotation{0.0, 0.0, 0.0};     // angle-axis, radians
    synthetic::Vector3 translation{0.0, 0.0, 0.0};
    int outliers = 0;      // data points replaced by uniform points in [-1, 1]^3
    double noise = 0.0;    // standard deviation of the data's noise
    uint32_t seed = 1;
};

inline Problem makeProblem(const ProblemRecipe& recipe) {
    Problem problem;
    problem.truth.rotation = synthetic::angleAxisToMatrix(recipe.rotation[0], recipe.rotation[1], recipe.rotation[2]);
    problem.truth.translation = recipe.translation;
    problem.model = synthetic::sampleSurface(recipe.modelCount, recipe.seed);
    problem.data = synthetic::sampleSurface(recipe.dataCount, recipe.seed + 1000);
    if (recipe.outliers > 0) {
        synthetic::replaceWithOutliers(problem.data, recipe.outliers, -1.0, 1.0, recipe.seed + 2000);
    }
    if (recipe.noise > 0.0) {
        synthetic::addNoise(problem.data, recipe.noise, recipe.seed + 3000);
    }
    synthetic::applyPose(problem.data, synthetic::inverse(problem.truth));
    return problem;
}

struct SearchSetup {
    int gridSize = 64;
    double expandFactor = 1.5;
    float mseThreshold = 0.001f;
    float trimFraction = 0.0f;
    // Rotation cube corner and width; the default is the whole ball [-pi, pi]^3.
    float rotationMin[3] = {-3.1415927f, -3.1415927f, -3.1415927f};
    float rotationWidth = 6.2831855f;
    float translationMin[3] = {-0.5f, -0.5f, -0.5f};
    float translationWidth = 1.0f;
};

// Writes the settings as the configuration loader does (including its rule
// that a trim fraction below 0.001 switches trimming off), assigns the clouds,
// builds the grid and initialises the run.
inline void prepare(RegistrationSolver& solver, const Problem& problem, const SearchSetup& setup,
                    std::ostream* out) {
    solver.out = out;
    solver.modelCount = static_cast<int32_t>(problem.model.size());
    solver.modelPoints = problem.model.data();
    solver.dataCount = static_cast<int32_t>(problem.data.size());
    solver.dataPoints = problem.data.data();
    solver.distanceGrid.gridSize = setup.gridSize;
    solver.distanceGrid.expandFactor = setup.expandFactor;
    solver.mseThreshold = setup.mseThreshold;
    solver.trimFraction = setup.trimFraction;
    if (static_cast<double>(setup.trimFraction) < 0.001) {
        solver.trimEnabled = false;
    }
    solver.initialRotation.minX = setup.rotationMin[0];
    solver.initialRotation.minY = setup.rotationMin[1];
    solver.initialRotation.minZ = setup.rotationMin[2];
    solver.initialRotation.width = setup.rotationWidth;
    solver.initialTranslation.minX = setup.translationMin[0];
    solver.initialTranslation.minY = setup.translationMin[1];
    solver.initialTranslation.minZ = setup.translationMin[2];
    solver.initialTranslation.width = setup.translationWidth;
    solver.buildDistanceTransform();
    solver.initialize();
}

// The trimmed grid error of `moved` (points already in the model's frame),
// by a full sort: the sum of squares of the `inliers` smallest distances.
inline double trimmedGridError(const DistanceGrid& grid, const std::vector<Point3>& moved, int inliers) {
    std::vector<float> distances;
    distances.reserve(moved.size());
    for (const Point3& p : moved) {
        distances.push_back(grid.distanceAt(p.x, p.y, p.z));
    }
    std::sort(distances.begin(), distances.end());
    double sum = 0.0;
    for (int i = 0; i < inliers; ++i) {
        const double d = static_cast<double>(distances[static_cast<size_t>(i)]);
        sum += d * d;
    }
    return sum;
}

inline std::vector<Point3> translated(const std::vector<Point3>& points, float x, float y, float z) {
    std::vector<Point3> result = points;
    for (Point3& p : result) {
        p = {p.x + x, p.y + y, p.z + z};
    }
    return result;
}

inline synthetic::Pose poseOf(const DenseMatrix& rotation, const DenseMatrix& translation) {
    synthetic::Pose pose{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            pose.rotation[r][c] = rotation.data[r][c];
        }
        pose.translation[r] = translation.data[r][0];
    }
    return pose;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        result.push_back(line);
    }
    return result;
}

// The output with every processor time replaced by "T", so that two runs can
// be compared line by line.
inline std::string withoutTimes(const std::string& text) {
    std::string result;
    size_t from = 0;
    for (size_t at = text.find("(ICP ", from); at != std::string::npos; at = text.find("(ICP ", from)) {
        const size_t end = text.find("s)", at);
        if (end == std::string::npos) {
            break;
        }
        result += text.substr(from, at - from) + "(ICP Ts)";
        from = end + 2;
    }
    return result + text.substr(from);
}

// A whole decimal number as the stream or printf writes it ("-0.25", "1e-05"),
// with exactly `decimals` digits after the point unless `decimals` is -1.
inline bool isNumber(const std::string& text, int decimals = -1) {
    if (text.empty() || text.front() == ' ') {
        return false;
    }
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) {
        return false;
    }
    if (decimals < 0) {
        return true;
    }
    const size_t point = text.find('.');
    return point != std::string::npos && text.size() - point - 1 == static_cast<size_t>(decimals) &&
           text.find_first_not_of("0123456789", point + 1) == std::string::npos;
}

// "LB=%f  L=%d": a lower bound with six decimals and a level.
inline bool isProgressLine(const std::string& line) {
    const std::string head = "LB=";
    const std::string middle = "  L=";
    const size_t split = line.find(middle);
    if (line.rfind(head, 0) != 0 || split == std::string::npos) {
        return false;
    }
    const std::string level = line.substr(split + middle.size());
    return isNumber(line.substr(head.size(), split - head.size()), 6) && !level.empty() &&
           level.find_first_not_of("0123456789") == std::string::npos;
}

// A matrix row of `fields` values, each "%12.7f ": right-aligned in twelve
// characters with seven decimals, then a blank (for values below 1000).
inline bool isMatrixRow(const std::string& line, int fields) {
    if (line.size() != static_cast<size_t>(13 * fields)) {
        return false;
    }
    for (int f = 0; f < fields; ++f) {
        const std::string field = line.substr(static_cast<size_t>(13 * f), 13);
        const size_t first = field.find_first_not_of(' ');
        if (field.back() != ' ' || first == std::string::npos || !isNumber(field.substr(first, 12 - first), 7)) {
            return false;
        }
    }
    return true;
}

// A float as the solver's stream prints it.
inline std::string printed(float value) {
    std::ostringstream stream;
    stream << value;
    return stream.str();
}

}  // namespace fixture
