/*
 * Turns one alignment into a JSON scene and hands it to pageHtml, which places it in the template.
 * Both clouds are sampled down to what is shown, and the frame of the scene comes from the model's
 * sample. Distances are still taken to every model point, through a kd-tree over the caller's
 * array. Coordinates are written as base64 float32 less a centre, poses and centres as plain JSON
 * numbers. The runner-up pose adds a second matrix and distance list, or nulls in their place.
 */
#include "report/AlignmentPage.h"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include <nanoflann.hpp>

#include "picture/Views.h"
#include "report/Page.h"
#include "report/PageScene.h"

namespace cloudreg::report {

namespace {

// The picture's colours, so that both drawings read alike.
constexpr const char* kModelColour = "#2e68aa";
constexpr const char* kDataColour = "#ea7614";

// The dataset interface nanoflann asks for, over a packed x y z array that is neither copied nor
// owned: the array has to outlive any tree built on it.
struct Cloud {
    const double* xyz;
    size_t count;
    size_t kdtree_get_point_count() const { return count; }
    double kdtree_get_pt(uint32_t index, size_t axis) const { return xyz[3 * size_t{index} + axis]; }
    template <class Box>
    bool kdtree_get_bbox(Box&) const {
        // False tells nanoflann to work out the bounding box from the points itself.
        return false;
    }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud, double, uint32_t>, Cloud,
                                                 3, uint32_t>;

// The distance from each of `points` (file coordinates of the data) under
// `t` to its nearest model point, exact.
std::vector<float> distances(const Tree& tree, const std::vector<Eigen::Vector3d>& points, const align::Matrix4& t) {
    std::vector<float> out;
    out.reserve(points.size());
    for (const Eigen::Vector3d& p : points) {
        double q[3];
        // The move stays in double, since file coordinates may be large; column 3 of `t` is the
        // translation.
        for (int r = 0; r < 3; ++r) q[r] = t[r][0] * p.x() + t[r][1] * p.y() + t[r][2] * p.z() + t[r][3];
        uint32_t index = 0;
        double squared = std::numeric_limits<double>::max();
        // A result set of one: it writes the neighbour straight into `index` and `squared`.
        nanoflann::KNNResultSet<double, uint32_t> result(1);
        result.init(&index, &squared);
        // The epsilon of 0 rules out approximate answers; sorting is off because there is only one
        // neighbour. The metric gives squared distances, hence the root below.
        tree.findNeighbors(result, q, nanoflann::SearchParams(32, 0.0f, false));
        out.push_back(static_cast<float>(std::sqrt(squared)));
    }
    return out;
}

// Points less `origin`, as float32: the offset of a scan in real-world
// coordinates stays in double, only the shape goes to single precision.
std::vector<float> relative(const std::vector<Eigen::Vector3d>& points, const Eigen::Vector3d& origin) {
    std::vector<float> out;
    out.reserve(3 * points.size());
    for (const Eigen::Vector3d& p : points) {
        // The subtraction comes before the cast: 4500000.123 as a float would be 4500000.0, as
        // floats there are 0.5 apart, while less an origin of 4500000 it keeps its 0.123.
        for (int k = 0; k < 3; ++k) out.push_back(static_cast<float>(p[k] - origin[k]));
    }
    return out;
}

// Row by row as nested arrays, [[r00,r01,r02,r03],[r10,...],...], so the translation is the last
// number of each of the first three rows.
std::string matrix4(const align::Matrix4& t) {
    std::string text = "[";
    for (size_t r = 0; r < 4; ++r) {
        text += r == 0 ? "[" : ",[";
        for (size_t c = 0; c < 4; ++c) text += (c == 0 ? "" : ",") + jsonNumber(t[r][c]);
        text += "]";
    }
    return text + "]";
}

}  // namespace

std::string alignmentPage(const AlignmentPageInput& input, const align::AlignResult& result) {
    if (!hasPageTemplate()) {
        throw std::runtime_error(missingTemplateText());
    }
    const std::vector<Eigen::Vector3d> model =
        sampledPoints(input.model, input.modelCount, kReportModelPoints, input.seed);
    const std::vector<Eigen::Vector3d> data = sampledPoints(input.data, input.dataCount, kReportDataPoints, input.seed);
    const picture::Frame frame = picture::principalFrame(model);
    Eigen::Vector3d dataCentre = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d& p : data) dataCentre += p;
    // Empty data keeps a centre of zero instead of dividing by zero.
    if (!data.empty()) dataCentre /= static_cast<double>(data.size());

    // Declared before the tree, which refers to it and so must be destroyed first.
    const Cloud cloud{input.model, input.modelCount};
    const Tree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    const align::Matrix4& answer = result.answer();
    std::optional<align::Matrix4> runnerUp;
    // A runner-up that exists is still left out unless the separation calls the answer ambiguous.
    if (result.separation && result.separation->ambiguous && result.separation->runnerUp) {
        runnerUp = result.separation->runnerUp->transform;
    }

    std::string scene = "{" + frameJsonMembers(frame);
    scene += ",\"model\":{\"shown\":" + std::to_string(model.size()) +
             ",\"total\":" + std::to_string(input.modelCount) + ",\"xyz\":\"" +
             base64Floats(relative(model, frame.centre)) + "\"}";
    // The data's points are in file coordinates, before any pose; the centre goes along because
    // the matrices below apply to the full coordinates, not to the offsets.
    scene += ",\"data\":{\"shown\":" + std::to_string(data.size()) + ",\"total\":" + std::to_string(input.dataCount) +
             ",\"centre\":" + jsonVector3(dataCentre) + ",\"xyz\":\"" + base64Floats(relative(data, dataCentre)) +
             "\"}";
    scene += ",\"after\":" + matrix4(answer);
    // One distance per shown data point, in the order of the data's xyz.
    scene += ",\"distance_after\":\"" + base64Floats(distances(tree, data, answer)) + "\"";
    if (runnerUp) {
        scene += ",\"runner_up\":" + matrix4(*runnerUp);
        scene += ",\"distance_runner_up\":\"" + base64Floats(distances(tree, data, *runnerUp)) + "\"";
    } else {
        scene += ",\"runner_up\":null,\"distance_runner_up\":null";
    }
    scene += std::string(",\"colours\":{\"model\":\"") + kModelColour + "\",\"data\":\"" + kDataColour + "\"}}";
    return pageHtml(input.title, "{\"kind\":\"alignment\",\"run\":" + input.runJson + ",\"scene\":" + scene + "}");
}

}  // namespace cloudreg::report
