/*
 * Turns a finished merge into its output folder. posesJson renders the views and edges as one JSON
 * text; writeMergeOutputs stages that text, the merged cloud, the picture, the page and the edge
 * reports in a single OutputFiles and commits them at its end. The page and poses.json are fed the
 * same string, so they agree. The file names, the point views and the placements are matched by
 * index, and the loops allow for one being shorter than another.
 */
#include "merge/MergeOutputs.h"

#include <open3d/geometry/PointCloud.h>
#include <open3d/io/PointCloudIO.h>
#include <open3d/utility/Logging.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/align/JsonWriter.h"
#include "app/align/OutputFile.h"
#include "picture/MergePicture.h"
#include "report/MergePage.h"
#include "report/Page.h"

namespace cloudreg::merge {

namespace {

namespace fs = std::filesystem;

// Writes four rows of four numbers, or a JSON null when there is no matrix, so the key is there in
// both cases. The rows take a null key because array elements have no name.
void matrix(alignapp::JsonWriter& json, const std::optional<Matrix4>& m, const char* key = "transform") {
    if (!m) {
        json.null(key);
        return;
    }
    json.beginArray(key);
    for (const auto& row : *m) json.numbers(nullptr, row.data(), 4);
    json.endArray();
}

// Names the report's folder on disk and its path inside poses.json, so the two match: an edge from
// 0 to 2 gives "0-2".
std::string edgeName(const MergeEdge& edge) { return std::to_string(edge.from) + "-" + std::to_string(edge.to); }

// The callback holds path and text by reference and callers pass temporaries, so stage has to run
// it before returning.
void stageText(alignapp::OutputFiles& outputs, const std::string& path, const std::string& text) {
    outputs.stage(path, [&](const std::string& temporary) {
        std::ofstream out(temporary, std::ios::binary);
        out << text;
        // Closing flushes the buffer, so a write that fails only then, as on a full disk, still
        // shows in the test below.
        out.close();
        if (!out) throw std::runtime_error("Unable to write '" + path + "': " + std::strerror(errno));
    });
}

}  // namespace

// The writer builds everything up to the edges array; the last two members are joined on as text
// because settingsJson is JSON already. It goes in unchecked, so it must be one complete JSON
// value or the whole document will not parse.
std::string posesJson(const std::vector<std::string>& files, const std::vector<ViewPoints>& views,
                      const MergeResult& result, const std::string& settingsJson, double seconds) {
    alignapp::JsonWriter json;
    json.beginObject();
    if (result.frame) {
        json.integer("frame", *result.frame);
    } else {
        json.null("frame");
    }
    json.beginArray("views");
    for (size_t v = 0; v < result.views.size(); ++v) {
        const ViewPlacement& view = result.views[v];
        json.beginObject();
        // A view past the end of the names gets an empty one, and below, a view past the end of
        // the point views counts 0 points.
        json.text("file", v < files.size() ? files[v] : std::string());
        json.boolean("placed", view.placed).boolean("flagged", view.flagged).text("reason", view.reason);
        json.integer("points", static_cast<long long>(v < views.size() ? views[v].count : 0));
        matrix(json, view.transform);
        json.endObject();
    }
    json.endArray();
    json.beginArray("edges");
    for (const MergeEdge& edge : result.edges) {
        json.beginObject();
        json.integer("from", edge.from).integer("to", edge.to);
        json.boolean("kept", edge.kept).boolean("pruned", edge.pruned).text("reason", edge.reason);
        matrix(json, edge.transform);
        json.optionalNumber("rms_error", edge.rmsError);
        json.number("fitness", edge.fitness);
        json.optionalNumber("separation_ratio", edge.separationRatio);
        json.boolean("ambiguous", edge.ambiguous);
        json.integer("status", edge.status);
        // The pair's own pose, and how the polish moved it, when it did.
        matrix(json, edge.pairTransform, "pair_transform");
        // A note without a polish taken still gets the object, with "taken" false and the note
        // saying why; null means there was neither.
        if (edge.polished || !edge.polishNote.empty()) {
            json.beginObject("polish");
            json.boolean("taken", edge.polished);
            json.number("moved_deg", edge.polishDegrees).number("moved_distance", edge.polishDistance);
            json.number("fitness", edge.polishFitness).text("note", edge.polishNote);
            json.endObject();
        } else {
            json.null("polish");
        }
        // writeMergeOutputs skips an edge on this same test, so a path is given only for a report
        // that is staged.
        if (edge.report.empty()) {
            json.null("report");
        } else {
            json.text("report", "edges/" + edgeName(edge) + "/result.json");
        }
        json.endObject();
    }
    json.endArray();
    std::string text = json.str();
    // The object is still open: the settings go in as the caller wrote them.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // A second writer formats the number as the first would. Cutting from the first quote up to
    // the last brace leaves the bare member: {"seconds": 2.5} becomes "seconds": 2.5, ready to
    // follow a comma.
    alignapp::JsonWriter tail;
    tail.beginObject().number("seconds", seconds).endObject();
    std::string secondsText = tail.str();
    secondsText = secondsText.substr(secondsText.find('"'));
    secondsText.erase(secondsText.find_last_of('}'));
    while (!secondsText.empty() && (secondsText.back() == '\n' || secondsText.back() == ' ')) secondsText.pop_back();
    return text + ",\n  \"settings\": " + settingsJson + ",\n  " + secondsText + "\n}\n";
}

void writeMergeOutputs(const std::string& folder, const std::vector<std::string>& files,
                       const std::vector<ViewPoints>& views, const MergeResult& result,
                       const MergeOutputSettings& settings,
                       const std::vector<std::pair<std::string, std::string>>& extra) {
    const fs::path dir(folder);
    // Folders are made directly; only files wait for the commit.
    fs::create_directories(dir);
    alignapp::OutputFiles outputs;
    for (const MergeEdge& edge : result.edges) {
        if (edge.report.empty()) continue;
        const fs::path edgeDir = dir / "edges" / edgeName(edge);
        fs::create_directories(edgeDir);
        stageText(outputs, (edgeDir / "result.json").string(), edge.report);
    }
    // The placed views' points in the frame.
    open3d::geometry::PointCloud merged;
    for (size_t v = 0; v < result.views.size() && v < views.size(); ++v) {
        // A view without a pose adds no points, so the cloud can end up empty.
        if (!result.views[v].transform) continue;
        const Matrix4& t = *result.views[v].transform;
        for (size_t i = 0; i < views[v].count; ++i) {
            // Coordinates lie packed as x, y, z, so point 2 starts at offset 6.
            const std::array<double, 3> q = applyTransform(t, views[v].points + 3 * i);
            merged.points_.emplace_back(q[0], q[1], q[2]);
        }
    }
    const std::string mergedPath = (dir / "merged.ply").string();
    outputs.stage(mergedPath, [&](const std::string& temporary) {
        if (merged.points_.empty()) {
            // No view placed: a cloud of no points, which Open3D will not write.
            std::ofstream out(temporary, std::ios::binary);
            out << "ply\nformat binary_little_endian 1.0\nelement vertex 0\nproperty double x\n"
                   "property double y\nproperty double z\nend_header\n";
            out.close();
            if (!out) throw std::runtime_error("Unable to write '" + mergedPath + "': " + std::strerror(errno));
            return;
        }
        // Open3D's warnings are silenced for this scope, and failure is read from the returned
        // flag instead. The format follows the file name's extension, so the temporary name has to
        // keep .ply.
        const open3d::utility::VerbosityContextManager quiet(open3d::utility::VerbosityLevel::Error);
        const bool written = settings.voxel
                                 ? open3d::io::WritePointCloud(temporary, *merged.VoxelDownSample(*settings.voxel))
                                 : open3d::io::WritePointCloud(temporary, merged);
        if (!written) throw std::runtime_error("Unable to write '" + mergedPath + "'");
    });
    if (settings.picture) {
        std::vector<picture::MergePictureView> shown;
        size_t placed = 0;
        for (size_t v = 0; v < result.views.size() && v < views.size(); ++v) {
            // Unplaced views are passed too, with an empty transform, which keeps each label's
            // number equal to the view's index.
            shown.push_back({views[v].points, views[v].count, result.views[v].transform, "VIEW " + std::to_string(v)});
            placed += result.views[v].placed ? 1 : 0;
        }
        // With three of four views placed and view 0 first, this reads "3 OF 4 VIEWS PLACED, IN
        // THE FRAME OF VIEW 0"; a dash stands in when there is no frame.
        const std::vector<std::string> caption{std::to_string(placed) + " OF " + std::to_string(result.views.size()) +
                                               " VIEWS PLACED, IN THE FRAME OF VIEW " +
                                               (result.frame ? std::to_string(*result.frame) : std::string("-"))};
        const std::string picturePath = (dir / "picture.png").string();
        outputs.stage(picturePath,
                      [&](const std::string& temporary) { picture::writeMergePicture(temporary, shown, caption); });
    }
    // Made before the page, which embeds it, and kept for poses.json at the end.
    const std::string poses = posesJson(files, views, result, settings.settingsJson, settings.seconds);
    // The page needs the page template, which a build may lack.
    if (settings.report && report::hasPageTemplate()) {
        std::vector<report::MergePageView> shown;
        for (size_t v = 0; v < result.views.size() && v < views.size(); ++v) {
            shown.push_back({views[v].points, views[v].count, result.views[v].transform});
        }
        stageText(outputs, (dir / "report.html").string(),
                  report::mergePage("cloudreg-merge: " + std::to_string(views.size()) + " views", poses, shown));
    }
    for (const auto& [path, text] : extra) stageText(outputs, (dir / path).string(), text);
    // Last, so that a folder with poses.json has every other output.
    stageText(outputs, (dir / "poses.json").string(), poses);
    outputs.commit();
}

}  // namespace cloudreg::merge
