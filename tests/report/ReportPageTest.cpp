// The page writer's own rules: the float encoding the page's script decodes,
// and that nothing a user names (a file called "</script>...") can end the
// page's data element or its title early.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "report/Page.h"

namespace cloudreg::report {
namespace {

TEST(ReportPageTest, FloatsAsLittleEndianBase64) {
    struct Case {
        std::vector<float> values;
        const char* base64;
    };
    // 1.0f is 00 00 80 3f; -2.0f is 00 00 00 c0; lengths of 4, 8 and 12
    // bytes end with two pad characters, one, and none.
    const Case cases[] = {
        {{}, ""},
        {{1.0f}, "AACAPw=="},
        {{1.0f, -2.0f}, "AACAPwAAAMA="},
        {{0.0f, 1.0f, std::numeric_limits<float>::infinity()}, "AAAAAAAAgD8AAIB/"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.base64, base64Floats(c.values));
}

TEST(ReportPageTest, NamesCannotEndTheDataOrTheTitle) {
    if (!hasPageTemplate()) GTEST_SKIP() << missingTemplateText();
    const std::string page =
        pageHtml("a</title><script>x()</script>", R"({"kind":"alignment","file":"</script><script>x()</script>"})");
    EXPECT_EQ(std::string::npos, page.find("<script>x()"));
    EXPECT_NE(std::string::npos, page.find("a&lt;/title&gt;&lt;script&gt;x()&lt;/script&gt;"));
    EXPECT_NE(std::string::npos, page.find(R"("file":"\u003c/script>\u003cscript>x()\u003c/script>")"));
    EXPECT_EQ(std::string::npos, page.find("@CLOUDREG_PAGE_"));
}

}  // namespace
}  // namespace cloudreg::report
