// cloudreg-merge end to end: views of the blob and a box written as files,
// the program run on them as a user would.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "merge/JsonRead.h"
#include "tests/app/ToolRun.h"
#include "tests/merge/MergeViews.h"

namespace {

using cloudreg::merge::JsonValue;
namespace fs = std::filesystem;

// The text of the views, and of the edges that did not run into their time limit (the one
// setting by the clock).
std::string placement(const std::string& poses) {
    const JsonValue json = JsonValue::parse(poses);
    std::string text = poses.substr(0, poses.find("\"edges\""));
    for (const JsonValue& edge : json["edges"].items()) {
        if (edge["status"].number() == 3.0) continue;
        text += edge["reason"].text() + " " + std::to_string(*edge["fitness"].number());
        for (const JsonValue& row : edge["transform"].items())
            for (const JsonValue& x : row.items()) text += " " + std::to_string(*x.number());
        text += "\n";
    }
    return text;
}

// A proof cut short by a small cube budget, so that the pairs take a second:
// their edges are not trusted, and no view is placed at a guess. (Placing
// views through proven edges is MergeTest's, on the stage's own interface.)
TEST(MergeTool, WritesEveryOutputTheSameAtEveryThreadCountAndPlacesNothingUnproven) {
    toolrun::Folder folder;
    mergetest::blobViews(folder.path(), 3, false);
    const std::string run = " view0.xyz view1.xyz view2.xyz --points 300 --separation-cubes 4";
    const toolrun::Result one = toolrun::run(folder, run + " --out one --threads 1");
    ASSERT_EQ(one.status, 4) << one.err;
    EXPECT_NE(one.err.find("cloudreg-merge: pair 0-1 ("), std::string::npos) << one.err;
    EXPECT_NE(one.err.find("view 2 'view2.xyz': not placed: no trusted edge reaches it"), std::string::npos) << one.err;
    const toolrun::Result several = toolrun::run(folder, run + " --out several --threads 4 --jobs 2 --json --quiet");
    ASSERT_EQ(several.status, 4) << several.err;
    // Quiet: the closing line only, none of the pairs' own.
    EXPECT_EQ(several.err.rfind("cloudreg-merge: 0 of 3 views placed, ", 0), 0u) << several.err;
    EXPECT_EQ(std::count(several.err.begin(), several.err.end(), '\n'), 1) << several.err;
    const std::string poses = folder.read("one/poses.json");
    EXPECT_EQ(placement(folder.read("several/poses.json")), placement(poses));
    EXPECT_EQ(several.out, folder.read("several/poses.json"));

    const JsonValue json = JsonValue::parse(poses);
    EXPECT_EQ(json["frame"].kind(), JsonValue::Kind::Null);
    ASSERT_EQ(json["views"].items().size(), 3u);
    for (const JsonValue& view : json["views"].items()) {
        EXPECT_EQ(view["placed"].boolean(), false);
        EXPECT_EQ(view["transform"].kind(), JsonValue::Kind::Null);
        EXPECT_EQ(view["reason"].text(), "no trusted edge reaches it");
    }
    ASSERT_EQ(json["edges"].items().size(), 3u);
    for (const JsonValue& edge : json["edges"].items()) {
        const std::string name = std::to_string(static_cast<int>(edge["from"].number().value_or(-1))) + "-" +
                                 std::to_string(static_cast<int>(edge["to"].number().value_or(-1)));
        SCOPED_TRACE(name);
        EXPECT_EQ(edge["kept"].boolean(), false);
        EXPECT_EQ(edge["reason"].text(), "separation not proven (cube budget spent)");
        EXPECT_EQ(edge["report"].text(), "edges/" + name + "/result.json");
        EXPECT_EQ(JsonValue::parse(folder.read("one/edges/" + name + "/result.json"))["separation"]["proven"].boolean(),
                  false);
    }
    EXPECT_EQ(json["settings"]["separation_cubes"].number(), 4.0);
    EXPECT_TRUE(fs::is_regular_file(folder.path("one/merged.ply")));
    EXPECT_GT(fs::file_size(folder.path("one/picture.png")), 0u);
}

// Refused before any work: nothing written into DIR, or DIR not made.
TEST(MergeTool, RefusesBadViewsAndOptionsLeavingTheFolderAlone) {
    toolrun::Folder folder;
    const mergetest::ViewSet set = mergetest::blobViews(folder.path(), 2, false);
    folder.write("broken.ply", "ply\nformat ascii 1.0\nelement vertex 5\n");
    fs::create_directories(folder.path("kept"));
    folder.write("kept/poses.json", "earlier");
    struct Case {
        std::string arguments;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"view0.xyz missing.xyz --out new", 1, "'missing.xyz'"},
        {"view0.xyz broken.ply --out kept", 1, "'broken.ply'"},
        {"view0.xyz --out new", 2, "at least two scan files"},
        {"view0.xyz view1.xyz", 2, "--out DIR is required"},
        {"view0.xyz view1.xyz --out new --fitness-floor 2", 2, "--fitness-floor = 2"},
        {"view0.xyz view1.xyz --out new --trim lots", 2, "--trim"},
        {"view0.xyz view1.xyz --out view0.xyz", 1, "not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const toolrun::Result r = toolrun::run(folder, c.arguments);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(folder.path("new")));
        EXPECT_EQ(folder.read("kept/poses.json"), "earlier");
    }
}

}  // namespace
