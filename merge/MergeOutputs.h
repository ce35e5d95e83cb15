#pragma once

// What a merge writes into its folder, for the program and the Python
// module alike: poses.json, merged.ply (the placed views' points in the
// frame, thinned by Open3D's voxel down-sampling when asked), picture.png,
// edges/I-J/result.json for every pair aligned (its report as
// cloudreg-align --json writes it), and report.html (report/MergePage.h)
// in a build with the page template. Every file is written aside first and
// they appear together, so a failure or Ctrl-C leaves none of them half
// written.

#include <optional>
#include <string>
#include <vector>

#include "merge/Merge.h"

namespace cloudreg::merge {

struct MergeOutputSettings {
    std::optional<double> voxel;  // merged.ply's voxel edge, file units
    bool picture = true;
    bool report = true;  // report.html, in a build with the page template
    // The settings object of poses.json, as JSON text ("{}" for none).
    std::string settingsJson = "{}";
    double seconds = 0.0;
};

// The text of poses.json: views in `files`' order with their point counts.
std::string posesJson(const std::vector<std::string>& files, const std::vector<ViewPoints>& views,
                      const MergeResult& result, const std::string& settingsJson, double seconds);

// Writes every output into `folder` (made when missing). `extra` are further
// files staged with them, (path, text). Throws std::runtime_error naming a
// file that cannot be written.
void writeMergeOutputs(const std::string& folder, const std::vector<std::string>& files,
                       const std::vector<ViewPoints>& views, const MergeResult& result,
                       const MergeOutputSettings& settings,
                       const std::vector<std::pair<std::string, std::string>>& extra = {});

}  // namespace cloudreg::merge
