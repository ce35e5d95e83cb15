#pragma once

// The views the picture's panels look along, for every drawing of a
// registration: the centre of the model and its principal axes, and the
// three views along them, so that the PNG and the HTML report show the same
// sides of a shape.

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <vector>

namespace cloudreg::picture {

// The centre of a cloud and its principal axes, the largest variance first,
// as the columns of `axes`. Each of the first two axes has its largest
// component positive and the third completes a right-handed frame, so the
// same cloud always gives the same views.
struct Frame {
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    Eigen::Matrix3d axes = Eigen::Matrix3d::Identity();
};

// The frame of `points`' core (an empty cloud, or one whose axes cannot be
// found, gives the origin and the coordinate axes).
Frame principalFrame(const std::vector<Eigen::Vector3d>& points);

// One view: the principal axes along the picture's right and up, and the one
// pointing at the viewer (right x up, so the views are not mirrored).
struct View {
    int right, up, towards;
    double towardsSign;
    const char* title;
};

inline constexpr View kViews[3] = {
    {0, 1, 2, 1.0, "ALONG MINOR AXIS"},
    {0, 2, 1, -1.0, "ALONG MIDDLE AXIS"},
    {1, 2, 0, 1.0, "ALONG MAJOR AXIS"},
};

// A view as directions in the cloud's own coordinates.
struct ViewDirections {
    const char* title;
    Eigen::Vector3d right, up, towards;
};

std::array<ViewDirections, 3> viewDirections(const Frame& frame);

}  // namespace cloudreg::picture
