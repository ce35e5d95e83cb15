#pragma once

// A picture of a registration that a person can judge at a glance: the model
// and the data before and after, in two colours, drawn into a PNG.

#include <cstddef>
#include <string>
#include <vector>

namespace cloudreg::picture {

constexpr int kPictureWidth = 1200;
constexpr int kPictureHeight = 800;

struct PictureContent {
    const double* model = nullptr;  // modelCount points, x y z each, file coordinates
    size_t modelCount = 0;
    const double* data = nullptr;  // dataCount points as in the data file
    size_t dataCount = 0;
    double transform[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};  // model ~ T * data
    std::vector<std::string> caption;  // lines for the corner, e.g. the error
};

// Writes a kPictureWidth x kPictureHeight PNG to `pngPath` (straight to it:
// the caller handles temporary files). Throws std::runtime_error naming the
// file when it cannot be written.
void writePicture(const std::string& pngPath, const PictureContent& content);

}  // namespace cloudreg::picture
