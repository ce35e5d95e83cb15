#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "align/Normalisation.h"  // align::Matrix4

namespace cloudreg::report {

// At most this many points of each view are shown, a seeded even sample.
constexpr size_t kReportViewPoints = 20000;

struct MergePageView {
    const double* points = nullptr;  // count points, x y z each, the view file's coordinates
    size_t count = 0;
    std::optional<align::Matrix4> transform;  // into the merged frame; empty for a view left unplaced
};

// The page of a merge: `posesJson` is the text of DIR/poses.json (its views
// and edges); `views` in its views' order. Placed views are drawn in the
// frame, each in its own colour and toggled one by one; views left unplaced
// are listed, not drawn in the frame; the edges kept and left out (with
// why) in a table and as lines between the views' centres. Throws
// std::runtime_error when the build has no page template.
std::string mergePage(const std::string& title, const std::string& posesJson, const std::vector<MergePageView>& views,
                      uint64_t seed = 1);

}  // namespace cloudreg::report
