#pragma once

// The picture of a merge: every placed view in the merged frame in a colour
// of its own, in three orthographic views along the principal axes of them
// all, so that a view placed wrong shows as a colour off the others' shape.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "align/Normalisation.h"

namespace cloudreg::picture {

// At most this many points of each view are drawn, a seeded even sample.
constexpr size_t kMergePictureViewPoints = 20000;

struct MergePictureView {
    const double* points = nullptr;  // count points, x y z each, the view file's coordinates
    size_t count = 0;
    std::optional<align::Matrix4> transform;  // into the frame; empty: not placed, not drawn
    std::string name;                         // its legend's words
};

// Writes the PNG to `pngPath` (straight to it). Throws std::runtime_error
// naming the file when it cannot be written.
void writeMergePicture(const std::string& pngPath, const std::vector<MergePictureView>& views,
                       const std::vector<std::string>& caption, uint64_t seed = 1);

}  // namespace cloudreg::picture
