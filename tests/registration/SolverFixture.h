#pragma once

// Shared set-up of the registration tests: synthetic problems with a known
// pose, a model built from them with a solver over the data, an observer that
// records what the search reports, and answers computed without the engine's
// own search (full sorts instead of the partial selection).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cloudreg/Model.h"
#include "cloudreg/Registration.h"
#include "cloudreg/Settings.h"
#include "registration/ModelData.h"
#include "registration/RegistrationSolver.h"
#include "tools/SyntheticSurface.h"

namespace fixture {

using cloudreg::DenseMatrix;
using cloudreg::DistanceGrid;
using cloudreg::Point3;
using cloudreg::RegistrationSolver;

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
    synthetic::Vector3 rotation{0.0, 0.0, 0.0};  // angle-axis, radians
    synthetic::Vector3 translation{0.0, 0.0, 0.0};
    int outliers = 0;    // data points replaced by uniform points in [-1, 1]^3
    double noise = 0.0;  // standard deviation of the data's noise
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
    float trimFraction = 0.0f;  // below 0.001 switches trimming off
    // Rotation cube corner and width; the default is the whole ball [-pi, pi]^3.
    float rotationMin[3] = {-3.1415927f, -3.1415927f, -3.1415927f};
    float rotationWidth = 6.2831855f;
    float translationMin[3] = {-0.5f, -0.5f, -0.5f};
    float translationWidth = 1.0f;
    // The optional search changes (all off: the search as cloudreg runs it).
    bool honestBounds = false;
    bool parentBound = false;
    bool lowerBoundFirst = false;
    bool multiStartIcp = false;
    bool strict = false;

    cloudreg::GridSettings grid() const {
        cloudreg::GridSettings settings;
        settings.gridSize = gridSize;
        settings.expandFactor = expandFactor;
        return settings;
    }

    cloudreg::SearchSettings search() const {
        cloudreg::SearchSettings settings;
        settings.mseThreshold = mseThreshold;
        settings.trimFraction = trimFraction;
        for (int axis = 0; axis < 3; ++axis) {
            settings.rotationMin[axis] = rotationMin[axis];
            settings.translationMin[axis] = translationMin[axis];
        }
        settings.rotationWidth = rotationWidth;
        settings.translationWidth = translationWidth;
        settings.honestBounds = honestBounds;
        settings.parentBound = parentBound;
        settings.lowerBoundFirst = lowerBoundFirst;
        settings.multiStartIcp = multiStartIcp;
        settings.strict = strict;
        return settings;
    }
};

// One report of the search, times left out: two runs of the same input must
// report the same events.
struct Event {
    std::string kind;     // "initial", "firstIcp", "seed", "centre", "icp", "progress", "svd" or "stopped"
    float value;          // the error, or the lower bound of a progress report
    int level;            // of a progress report
    cloudreg::Pose pose;  // of the first ICP's improvement

    // The event as one line, every number to the last bit, the pose of the
    // first ICP's improvement included.
    std::string text() const {
        char line[128];
        std::snprintf(line, sizeof line, "%s %a %d", kind.c_str(), static_cast<double>(value), level);
        std::string result = line;
        if (kind == "firstIcp") {
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 4; ++c) {
                    std::snprintf(line, sizeof line, " %a", c < 3 ? pose.rotation[r][c] : pose.translation[r]);
                    result += line;
                }
            }
        }
        return result;
    }
};

class RecordingObserver : public cloudreg::SearchObserver {
public:
    std::vector<Event> events;

    void initialError(float error) override { add("initial", error); }
    void firstIcpImproved(float error, double, const cloudreg::Pose& pose) override {
        add("firstIcp", error);
        events.back().pose = pose;
    }
    void seedImproved(float error) override { add("seed", error); }
    void centreImproved(float error) override { add("centre", error); }
    void icpImproved(float error, double) override { add("icp", error); }
    void progress(float lowerBound, int level) override {
        add("progress", lowerBound);
        events.back().level = level;
    }
    void svdNotConverged() override { add("svd", 0.0f); }
    void stopped(const cloudreg::RegistrationResult& result) override { add("stopped", result.error); }

    std::vector<std::string> texts() const {
        std::vector<std::string> lines;
        for (const Event& event : events) {
            lines.push_back(event.text());
        }
        return lines;
    }

    int count(const std::string& kind) const {
        return static_cast<int>(
            std::count_if(events.begin(), events.end(), [&](const Event& event) { return event.kind == kind; }));
    }

private:
    void add(const char* kind, float value) { events.push_back(Event{kind, value, 0, cloudreg::Pose{}}); }
};

// A model built from the problem's model cloud and a solver over its data,
// reporting to `observer`. The problem must outlive it: the solver borrows
// the data.
class PreparedSearch {
public:
    PreparedSearch(const Problem& problem, const SearchSetup& setup)
        : model(problem.model, setup.grid()),
          solver(model.data(), problem.data.data(), static_cast<int32_t>(problem.data.size()), setup.search(),
                 &observer) {}

    const DistanceGrid& grid() const { return model.data().grid; }

    const cloudreg::Model model;
    RecordingObserver observer;
    RegistrationSolver solver;
};

// The sum of squares of the `inliers` smallest of `distances` (none
// negative), by a full sort: a trimmed error computed the plain way.
inline double smallestSquares(std::vector<double> distances, int inliers) {
    std::sort(distances.begin(), distances.end());
    double sum = 0.0;
    for (int i = 0; i < inliers; ++i) {
        sum += distances[static_cast<size_t>(i)] * distances[static_cast<size_t>(i)];
    }
    return sum;
}

// The trimmed grid error of `moved` (points already in the model's frame).
inline double trimmedGridError(const DistanceGrid& grid, const std::vector<Point3>& moved, int inliers) {
    std::vector<double> distances;
    distances.reserve(moved.size());
    for (const Point3& p : moved) {
        distances.push_back(static_cast<double>(grid.distanceAt(p.x, p.y, p.z)));
    }
    return smallestSquares(std::move(distances), inliers);
}

inline std::vector<Point3> translated(const std::vector<Point3>& points, float x, float y, float z) {
    std::vector<Point3> result = points;
    for (Point3& p : result) {
        p = {p.x + x, p.y + y, p.z + z};
    }
    return result;
}

inline synthetic::Pose poseOf(const cloudreg::Pose& engine) { return synthetic::poseFrom(engine); }

// Element by element, as doubles compare (-0 equals +0).
inline bool samePose(const cloudreg::Pose& a, const cloudreg::Pose& b) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            if (a.rotation[r][c] != b.rotation[r][c]) {
                return false;
            }
        }
        if (a.translation[r] != b.translation[r]) {
            return false;
        }
    }
    return true;
}

// The search as cloudreg runs it, with every optional change that keeps the
// bounds valid, and with strict bounds (which lower some and turn honest
// bounds on): the option sets the search tests run each case under.
struct OptionSet {
    const char* name;
    void (*apply)(SearchSetup&);
};

inline std::ostream& operator<<(std::ostream& out, const OptionSet& o) { return out << o.name; }

inline const OptionSet kOptionSets[] = {
    {"Plain", [](SearchSetup&) {}},
    {"EveryChange",
     [](SearchSetup& s) { s.honestBounds = s.parentBound = s.lowerBoundFirst = s.multiStartIcp = true; }},
    {"Strict", [](SearchSetup& s) { s.strict = true; }},
};

}  // namespace fixture
