// Registers data.txt onto model.txt with the settings of config.txt, all read
// from the current folder, and prints the pose as a 4x4 matrix: model = pose * data.
#include <cloudreg/cloudreg.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

std::vector<cloudreg::Point3> readPoints(const std::string& name) {  // a count, then x y z per point
    std::ifstream in(name);
    size_t count = 0;
    in >> count;
    std::vector<cloudreg::Point3> points(count);
    for (cloudreg::Point3& p : points) in >> p.x >> p.y >> p.z;
    if (!in) throw std::runtime_error("cannot read the points of " + name);
    return points;
}

int main() try {
    std::map<std::string, double> config;  // "key = value" or "key value"; '#' first makes a comment
    std::ifstream file("config.txt");
    for (std::string line, key; std::getline(file, line);) {
        std::replace(line.begin(), line.end(), '=', ' ');
        std::istringstream words(line);
        double value;
        if (line[0] != '#' && words >> key >> value) config[key] = value;
    }
    auto setting = [&](const std::string& key) {
        if (config.count(key) == 0) throw std::runtime_error("config.txt has no " + key);
        return config[key];
    };
    auto single = [&](const std::string& key) { return static_cast<float>(setting(key)); };

    cloudreg::GridSettings grid;
    grid.gridSize = static_cast<int32_t>(setting("distTransSize"));
    grid.expandFactor = setting("distTransExpandFactor");
    cloudreg::SearchSettings search;
    search.mseThreshold = single("MSEThresh");
    search.rotationWidth = single("rotWidth");
    search.translationWidth = single("transWidth");
    search.trimFraction = single("trimFraction");
    for (int axis = 0; axis < 3; ++axis) {
        search.rotationMin[axis] = single(std::string("rotMin") + "XYZ"[axis]);
        search.translationMin[axis] = single(std::string("transMin") + "XYZ"[axis]);
    }

    const cloudreg::Model model(readPoints("model.txt"), grid);  // grid and kd-tree, built once
    const cloudreg::Pose pose = cloudreg::registerCloud(model, readPoints("data.txt"), search).pose;

    for (int row = 0; row < 3; ++row) {
        std::printf("%10.6f %10.6f %10.6f %10.6f\n", pose.rotation[row][0], pose.rotation[row][1],
                    pose.rotation[row][2], pose.translation[row]);
    }
    std::printf("%10.6f %10.6f %10.6f %10.6f\n", 0.0, 0.0, 0.0, 1.0);
    return 0;
} catch (const std::exception& error) {  // a cloudreg::Error, or a file or setting missing
    std::fprintf(stderr, "register: %s\n", error.what());
    return 1;
}
