#pragma once

// A picture of a registration that a person can judge at a glance: the model
// and the data before and after, in two colours, drawn into a PNG.
//
// When another pose fits about as well as the answer (the flip of a nearly
// symmetric shape, say), the picture gains a third row: the data under that
// runner-up pose on the model, seen in the same three views as the rows
// above, so that the two candidates can be compared one above the other.
// The third row keeps the panels as large as in the two-row picture, so the
// picture grows to kPictureWidth x kPictureHeightWithRunnerUp for it; the
// row's label is a line of its own just above its panels, since a sentence
// does not fit the narrow column that holds BEFORE and AFTER. Without a
// runner-up the picture is the two-row one, unchanged.

#include <cstddef>
#include <string>
#include <vector>

#include "cloudreg/RigidTransform.h"

namespace cloudreg::picture {

constexpr int kPictureWidth = 1200;
constexpr int kPictureHeight = 800;
constexpr int kPictureHeightWithRunnerUp = 1200;

struct PictureContent {
    const double* model = nullptr;  // modelCount points, x y z each, file coordinates
    size_t modelCount = 0;
    const double* data = nullptr;  // dataCount points as in the data file
    size_t dataCount = 0;
    cloudreg::RigidTransform transform = cloudreg::identityTransform();  // model ~ T * data
    std::vector<std::string> caption;                                    // lines for the corner, e.g. the error

    // The pose that nearly ties with `transform`, when there is one; the
    // same convention, model ~ runnerUpTransform * data.
    bool hasRunnerUp = false;
    cloudreg::RigidTransform runnerUpTransform = cloudreg::identityTransform();
    std::string runnerUpLabel;  // one line over its row, e.g. "RUNNER-UP 179.6 DEG AWAY, WITHIN 3%"
};

// The height of the picture of `content`: kPictureHeight, or
// kPictureHeightWithRunnerUp when it has a runner-up.
inline int pictureHeight(const PictureContent& content) {
    return content.hasRunnerUp ? kPictureHeightWithRunnerUp : kPictureHeight;
}

// Writes a kPictureWidth x pictureHeight(content) PNG to `pngPath` (straight
// to it: the caller handles temporary files). Throws std::runtime_error
// naming the file when it cannot be written.
void writePicture(const std::string& pngPath, const PictureContent& content);

// Clouds already in one frame, each in its own colour with its name in the
// legend, seen in the three views along the principal axes of them all
// together: one row of three kPictureWidth x kPictureHeight panels.
struct ColouredCloud {
    const double* points = nullptr;  // count points, x y z each
    size_t count = 0;
    unsigned char rgb[3] = {0, 0, 0};
    std::string name;
};
void writeCloudsPicture(const std::string& pngPath, const std::vector<ColouredCloud>& clouds,
                        const std::vector<std::string>& caption);

}  // namespace cloudreg::picture
