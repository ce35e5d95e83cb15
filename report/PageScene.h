#pragma once

// What the pages with clouds write alike: the seeded sample of a cloud they
// show, numbers and vectors as JSON, and the axis views of a scene.

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "picture/Views.h"

namespace cloudreg::report {

// At most `wanted` of `count` points (x y z each), a seeded even sample
// (align::sampleIndices).
std::vector<Eigen::Vector3d> sampledPoints(const double* xyz, size_t count, size_t wanted, uint64_t seed);

// Every bit of the double, as JSON.
std::string jsonNumber(double value);
std::string jsonVector3(const Eigen::Vector3d& v);

// "origin", "axes" and "views" (each view's title, right, up and towards)
// of `frame`, as members of a JSON object: the page's Reset view and its
// buttons along the principal axes, as the PNG's panels.
std::string frameJsonMembers(const picture::Frame& frame);

}  // namespace cloudreg::report
