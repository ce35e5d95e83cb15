/*
 * Writes the merge report: each placed view is sampled, moved into the merged frame and packed
 * into 16-bit steps across its own bounding box. This takes two passes, because the origin the
 * clouds are written against comes from the shown points of all placed views together. The scene
 * then joins the caller's poses JSON in the page template.
 */
#include "report/MergePage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "picture/Views.h"
#include "report/Page.h"
#include "report/PageScene.h"

namespace cloudreg::report {

namespace {

// A placed view's shown points in the frame, and where they are.
struct PlacedCloud {
    std::vector<Eigen::Vector3d> points;
    Eigen::Vector3d low = Eigen::Vector3d::Zero();
    Eigen::Vector3d high = Eigen::Vector3d::Zero();
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
};

// Needs a view whose transform is set, as it is dereferenced unchecked; mergePage passes over the
// others. `index` serves only the error text.
PlacedCloud placed(const MergePageView& view, size_t index, uint64_t seed) {
    if (view.count > 0 && view.points == nullptr) {
        throw std::invalid_argument("the merge page's view " + std::to_string(index) + " has " +
                                    std::to_string(view.count) + " points but no coordinates");
    }
    PlacedCloud cloud;
    for (const Eigen::Vector3d& p : sampledPoints(view.points, view.count, kReportViewPoints, seed)) {
        const std::array<double, 3> q = align::applyTransform(*view.transform, p.data());
        // A point the frame cannot hold (a non-finite transform) is not drawn.
        if (std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(q[2])) {
            cloud.points.emplace_back(q[0], q[1], q[2]);
        }
    }
    // With nothing to draw, the box and centre stay zero; front() and the division below need at
    // least one point.
    if (cloud.points.empty()) return cloud;
    // The box starts at a real point, not at zero, which would stretch it to the origin for a view
    // lying far away.
    cloud.low = cloud.high = cloud.points.front();
    for (const Eigen::Vector3d& p : cloud.points) {
        cloud.low = cloud.low.cwiseMin(p);
        cloud.high = cloud.high.cwiseMax(p);
        cloud.centre += p;
    }
    cloud.centre /= static_cast<double>(cloud.points.size());
    return cloud;
}

// Thirty views of twenty thousand points as float32 would pass ten
// megabytes; sixteen bits across each view's own box keep a step of
// 1/65535 of its extent, well below a point on any screen.
constexpr double kLevels = 65535.0;

// Each coordinate becomes the number of steps above the box's low corner, read back as low + level
// * step. With low 0 and high 131.07 the step is 0.002, so 1.0 becomes level 500, stored as the
// bytes 244 and 1.
std::string cloudJson(const PlacedCloud& cloud, size_t total, const Eigen::Vector3d& origin) {
    const Eigen::Vector3d step = (cloud.high - cloud.low) / kLevels;
    std::vector<uint8_t> bytes;
    bytes.reserve(6 * cloud.points.size());
    for (const Eigen::Vector3d& p : cloud.points) {
        for (int k = 0; k < 3; ++k) {
            // A view flat along an axis has a step of 0 there; level 0 avoids the division and
            // still reads back as the low corner.
            const double level = step[k] > 0 ? std::round((p[k] - cloud.low[k]) / step[k]) : 0.0;
            // A box too large for a double's range gives no level: its low corner.
            const auto q = static_cast<uint16_t>(std::isfinite(level) ? std::clamp(level, 0.0, kLevels) : 0.0);
            // Low byte first, x then y then z, six bytes a point.
            bytes.push_back(static_cast<uint8_t>(q & 255));
            bytes.push_back(static_cast<uint8_t>(q >> 8));
        }
    }
    // Centre and low corner are given relative to the frame's origin; the step is a difference and
    // needs no shift.
    return "{\"shown\":" + std::to_string(cloud.points.size()) + ",\"total\":" + std::to_string(total) +
           ",\"centre\":" + jsonVector3(cloud.centre - origin) + ",\"low\":" + jsonVector3(cloud.low - origin) +
           ",\"step\":" + jsonVector3(step) + ",\"xyz16\":\"" + base64Bytes(bytes) + "\"}";
}

}  // namespace

std::string mergePage(const std::string& title, const std::string& posesJson, const std::vector<MergePageView>& views,
                      uint64_t seed) {
    if (!hasPageTemplate()) {
        throw std::runtime_error(missingTemplateText());
    }
    // Only the first character that is not blank is checked; the text is then put into the page's
    // JSON as it stands, so the caller must pass a complete object.
    const size_t start = posesJson.find_first_not_of(" \t\r\n");
    if (start == std::string::npos || posesJson[start] != '{') {
        throw std::invalid_argument("the merge page's poses are not a JSON object");
    }
    // Empty marks an unplaced view, which differs from a placed view with no points to draw: the
    // first is written as null, the second as a cloud with 0 shown.
    std::vector<std::optional<PlacedCloud>> clouds(views.size());
    std::vector<Eigen::Vector3d> everyPoint;
    for (size_t i = 0; i < views.size(); ++i) {
        if (!views[i].transform) continue;
        clouds[i] = placed(views[i], i, seed);
        everyPoint.insert(everyPoint.end(), clouds[i]->points.begin(), clouds[i]->points.end());
    }
    const picture::Frame frame = picture::principalFrame(everyPoint);

    std::string scene = "{" + frameJsonMembers(frame) + ",\"clouds\":[";
    for (size_t i = 0; i < views.size(); ++i) {
        scene += i == 0 ? "" : ",";
        // The null holds the view's place, so that a cloud's index still matches its view in the
        // poses.
        scene += clouds[i] ? cloudJson(*clouds[i], views[i].count, frame.centre) : "null";
    }
    scene += "]}";
    return pageHtml(title, "{\"kind\":\"merge\",\"poses\":" + posesJson + ",\"scene\":" + scene + "}");
}

}  // namespace cloudreg::report
