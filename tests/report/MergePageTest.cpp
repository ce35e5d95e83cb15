// The merge page at its defaults' size, and the input it refuses. What it
// draws is tested in a browser (test_merge_page.py).

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "report/MergePage.h"
#include "report/Page.h"

namespace cloudreg::report {
namespace {

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::string posesOf(size_t views) {
    std::string json = R"({"frame":0,"views":[)";
    for (size_t i = 0; i < views; ++i) {
        json += std::string(i ? "," : "") + R"({"file":"v)" + std::to_string(i) + R"(.ply"})";
    }
    return json + R"(],"edges":[]})";
}

// Thirty views of more points than are shown, in map coordinates, one left
// unplaced: every placed one at the full sample, and the page under 10 MB.
TEST(MergePageTest, ThirtyViewsAtTheDefaultsStayUnderTenMegabytes) {
    if (!hasPageTemplate()) GTEST_SKIP() << missingTemplateText();
    constexpr size_t kViews = 30;
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> spread(-50.0, 50.0);
    std::vector<std::vector<double>> points(kViews);
    std::vector<MergePageView> views(kViews);
    for (size_t i = 0; i < kViews; ++i) {
        points[i].resize(3 * (kReportViewPoints + 5000));
        for (size_t k = 0; k < points[i].size(); ++k) points[i][k] = spread(random) + (k % 3 == 0 ? 412000.0 : 5.3e6);
        views[i].points = points[i].data();
        views[i].count = points[i].size() / 3;
        if (i != 17) {
            views[i].transform = align::Matrix4{{{1, 0, 0, 10.0 * i}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
        }
    }
    const std::string page = mergePage("merge", posesOf(kViews), views);
    EXPECT_LT(page.size(), 10'000'000u);
    EXPECT_EQ(kViews - 1, occurrences(page, "\"shown\":" + std::to_string(kReportViewPoints) + ","));
    EXPECT_EQ(1u, occurrences(page, R"(,null,{"shown":)"));
}

TEST(MergePageTest, RefusesPosesThatAreNoObjectAndViewsWithoutTheirPoints) {
    if (!hasPageTemplate()) GTEST_SKIP() << missingTemplateText();
    const align::Matrix4 identity{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    const double xyz[] = {1, 2, 3};
    struct Case {
        std::string poses;
        MergePageView view;
        const char* message;
    };
    const Case cases[] = {
        {"", {xyz, 1, identity}, "the merge page's poses are not a JSON object"},
        {"[1]", {xyz, 1, identity}, "the merge page's poses are not a JSON object"},
        {posesOf(1), {nullptr, 4, identity}, "the merge page's view 0 has 4 points but no coordinates"},
    };
    for (const Case& c : cases) {
        try {
            mergePage("merge", c.poses, {c.view});
            ADD_FAILURE() << "accepted " << c.poses;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(c.message, error.what());
        }
    }
    // An unplaced view's points are not read at all; a placed view's box
    // may pass a double's range.
    EXPECT_NO_THROW(mergePage("merge", posesOf(1), {{nullptr, 4, std::nullopt}}));
    const double far[] = {-1.7e308, 0, 0, 1.7e308, 0, 0};
    EXPECT_NO_THROW(mergePage("merge", posesOf(1), {{far, 2, identity}}));
}

}  // namespace
}  // namespace cloudreg::report
