/*
 * Turns the placed views of a merge into coloured clouds and hands them to writeCloudsPicture.
 * Each view is sampled, carried into the merged frame by its transform and given the next palette
 * colour. The clouds only point at the moved coordinates, so the vector that owns these has to
 * live until the drawing call returns.
 */
#include "picture/MergePicture.h"

#include <array>

#include "align/Sampling.h"
#include "picture/Picture.h"

namespace cloudreg::picture {

namespace {

// Ten colours that stay apart on the light panel, then again.
constexpr std::array<std::array<unsigned char, 3>, 10> kPalette{{{46, 104, 170},
                                                                 {234, 118, 20},
                                                                 {60, 150, 60},
                                                                 {200, 40, 50},
                                                                 {130, 90, 180},
                                                                 {140, 86, 75},
                                                                 {220, 100, 180},
                                                                 {110, 110, 110},
                                                                 {170, 170, 30},
                                                                 {30, 170, 190}}};

}  // namespace

void writeMergePicture(const std::string& pngPath, const std::vector<MergePictureView>& views,
                       const std::vector<std::string>& caption, uint64_t seed) {
    std::vector<std::vector<double>> moved;
    std::vector<ColouredCloud> clouds;
    size_t colour = 0;
    for (const MergePictureView& view : views) {
        // Skipped before the colour counter moves on: if the second of three views is unplaced,
        // the first and third get palette entries 0 and 1.
        if (!view.transform) continue;
        const align::Matrix4& t = *view.transform;
        std::vector<double> points;
        for (const size_t i : align::sampleIndices(view.count, kMergePictureViewPoints, seed)) {
            const std::array<double, 3> q = applyTransform(t, view.points + 3 * i);
            points.insert(points.end(), q.begin(), q.end());
        }
        moved.push_back(std::move(points));
        ColouredCloud cloud;
        // The eleventh placed view starts again at entry 0.
        const auto& rgb = kPalette[colour++ % kPalette.size()];
        for (size_t c = 0; c < 3; ++c) cloud.rgb[c] = rgb[c];
        cloud.name = view.name;
        clouds.push_back(cloud);
    }
    // Both vectors grew in the same pass, so index i means the same view in each. Three doubles
    // make a point: 18 doubles give a count of 6.
    for (size_t i = 0; i < clouds.size(); ++i) {
        clouds[i].points = moved[i].data();
        clouds[i].count = moved[i].size() / 3;
    }
    writeCloudsPicture(pngPath, clouds, caption);
}

}  // namespace cloudreg::picture
