/*
 * Prepares scene data for a page: draws a sample of points and formats numbers, vectors and a
 * frame's axes and views as JSON text. frameJsonMembers builds on jsonVector3, which builds on
 * jsonNumber, so the number format is decided in one place. Strings are joined by hand without
 * escaping, so view titles must hold no quotes or backslashes.
 */
#include "report/PageScene.h"

#include <cctype>
#include <cstdio>

#include "align/Sampling.h"

namespace cloudreg::report {

namespace {

// "ALONG MINOR AXIS" as a button says it: "Along minor axis".
std::string sentenceCase(const char* title) {
    std::string text(title);
    for (size_t i = 1; i < text.size(); ++i) {
        text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    }
    return text;
}

}  // namespace

std::vector<Eigen::Vector3d> sampledPoints(const double* xyz, size_t count, size_t wanted, uint64_t seed) {
    std::vector<Eigen::Vector3d> points;
    for (const size_t i : align::sampleIndices(count, wanted, seed)) {
        points.emplace_back(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
    }
    return points;
}

std::string jsonNumber(double value) {
    // 17 significant digits give a finite double back exactly; the longest such text, like
    // -1.7976931348623157e+308, takes 24 characters, so 32 are enough.
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string jsonVector3(const Eigen::Vector3d& v) {
    return "[" + jsonNumber(v.x()) + "," + jsonNumber(v.y()) + "," + jsonNumber(v.z()) + "]";
}

std::string frameJsonMembers(const picture::Frame& frame) {
    std::string json = "\"origin\":" + jsonVector3(frame.centre) + ",\"axes\":[";
    // Each axis is a column of the matrix, so the JSON lists columns, not rows.
    for (int k = 0; k < 3; ++k) json += (k == 0 ? "" : ",") + jsonVector3(frame.axes.col(k));
    json += "],\"views\":[";
    const auto views = picture::viewDirections(frame);
    for (size_t i = 0; i < views.size(); ++i) {
        json += std::string(i == 0 ? "" : ",") + "{\"title\":\"" + sentenceCase(views[i].title) +
                "\",\"right\":" + jsonVector3(views[i].right) + ",\"up\":" + jsonVector3(views[i].up) +
                ",\"towards\":" + jsonVector3(views[i].towards) + "}";
    }
    return json + "]";
}

}  // namespace cloudreg::report
