// One real registration through the built tool: a rotation well beyond the
// reach of a local method, over the whole rotation space, checked against the
// pose the data were made with.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/app/ToolRun.h"
#include "tools/SyntheticSurface.h"

namespace {

using cloudreg::Point3;
using toolrun::Folder;

TEST(RegistrationRunTest, FindsARotationOfMoreThanNinetyDegrees) {
    // The data are the first 200 model points moved by the inverse of the
    // pose, so the pose maps them back onto the model: model = R * data + t.
    synthetic::Pose truth{};
    truth.rotation = synthetic::angleAxisToMatrix(1.2, -1.5, 0.9);  // 121.6 degrees
    truth.translation = {0.1, -0.15, 0.2};
    const std::vector<Point3> model = synthetic::sampleSurface(1000, 21);
    std::vector<Point3> data(model.begin(), model.begin() + 200);
    synthetic::applyPose(data, synthetic::inverse(truth));

    Folder folder;
    folder.write("model.txt", toolrun::pointFile(model));
    folder.write("data.txt", toolrun::pointFile(data));
    folder.write("config.txt",
                 "MSEThresh 0.001\nrotMinX -3.1416\nrotMinY -3.1416\nrotMinZ -3.1416\nrotWidth 6.2832\n"
                 "transMinX -0.5\ntransMinY -0.5\ntransMinZ -0.5\ntransWidth 1.0\ntrimFraction 0\n"
                 "distTransSize 64\ndistTransExpandFactor 2.0\n");
    const toolrun::Result result = toolrun::run(folder, "model.txt data.txt 0 config.txt result.txt");
    ASSERT_EQ(result.status, 0) << result.out << result.err;

    std::istringstream file(folder.read("result.txt"));
    double seconds = -1.0;
    synthetic::Pose found{};
    file >> seconds;
    for (auto& row : found.rotation) {
        file >> row[0] >> row[1] >> row[2];
    }
    file >> found.translation[0] >> found.translation[1] >> found.translation[2];
    ASSERT_TRUE(file) << folder.read("result.txt");
    EXPECT_GE(seconds, 0.0);
    EXPECT_LT(synthetic::rotationAngleDegrees(found.rotation, truth.rotation), 1.0) << result.out;
    EXPECT_LT(synthetic::translationDistance(found.translation, truth.translation), 0.01) << result.out;
}

}  // namespace
