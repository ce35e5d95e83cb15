// The library against the program: one Model, built once, registers several
// data clouds, one after another and from two threads at once, and each pose
// is the program's own, to the last printed digit; the observer's console
// lines are the program's too.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ToolRun.h"
#include "pointfile/PointFile.h"
#include "app/Report.h"
#include "cloudreg/cloudreg.h"
#include "config/Settings.h"

namespace {

const std::string kPlain = std::string(CLOUDREG_SOURCE_DIR) + "/tests/golden/plain/";

// The six pose lines of a result file, as the program writes them.
std::string poseLines(const cloudreg::Pose& pose) {
    std::ostringstream text;
    cloudreg::printRotation(text, pose);
    text << '\n';
    cloudreg::printTranslation(text, pose);
    text << '\n';
    return text.str();
}

// A result file without its first line, the time.
std::string withoutTime(const std::string& resultFile) { return resultFile.substr(resultFile.find('\n') + 1); }

class LibraryRunTest : public testing::Test {
protected:
    const cloudreg::Settings settings = cloudreg::loadSettings(kPlain + "config.txt").settings;
    const cloudreg::PointCloud data = cloudreg::loadPointFile(kPlain + "data.txt");
    const cloudreg::Model model{cloudreg::loadPointFile(kPlain + "model.txt").points, settings.grid};

    cloudreg::RegistrationResult registerFirst(int count, cloudreg::SearchObserver* observer = nullptr) const {
        return cloudreg::registerCloud(model, data.points.data(), static_cast<size_t>(count), settings.search,
                                       observer);
    }
};

TEST_F(LibraryRunTest, OneModelRegistersSeveralCloudsAsTheProgramDoes) {
    // The program on the first 120 points: a second data cloud for the same model.
    toolrun::Folder folder;
    const toolrun::Result run = toolrun::run(folder, "'" + kPlain + "model.txt' '" + kPlain + "data.txt' 120 '" +
                                                         kPlain + "config.txt' out.txt");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string program120 = withoutTime(folder.read("out.txt"));
    std::ifstream golden(kPlain + "expected-result.txt");
    const std::string programAll = withoutTime(std::string(std::istreambuf_iterator<char>(golden), {}));

    EXPECT_EQ(poseLines(registerFirst(200).pose), programAll);
    EXPECT_EQ(poseLines(registerFirst(120).pose), program120);
    // Nothing of one registration stays behind in the model for the next.
    EXPECT_EQ(poseLines(registerFirst(200).pose), programAll);
}

TEST_F(LibraryRunTest, TwoThreadsShareTheModel) {
    cloudreg::RegistrationResult first;
    cloudreg::RegistrationResult second;
    std::thread a([&] { first = registerFirst(200); });
    std::thread b([&] { second = registerFirst(120); });
    a.join();
    b.join();
    const cloudreg::RegistrationResult alone = registerFirst(200);
    EXPECT_EQ(poseLines(first.pose), poseLines(alone.pose));
    EXPECT_EQ(first.error, alone.error);
    EXPECT_EQ(first.statistics.gridLookups, alone.statistics.gridLookups);
    EXPECT_EQ(poseLines(second.pose), poseLines(registerFirst(120).pose));
}

TEST_F(LibraryRunTest, TheConsoleObserverPrintsTheProgramsSearchLines) {
    std::ostringstream out;
    std::ostringstream errors;
    cloudreg::ConsoleObserver console(out, errors);
    registerFirst(200, &console);

    // The program's report between "Registering..." and the optimal pose,
    // with the processor times of the ICP lines masked on both sides.
    std::ifstream golden(kPlain + "expected-stdout.txt");
    const std::string report(std::istreambuf_iterator<char>(golden), {});
    const size_t from = report.find("Registering...\n") + std::string("Registering...\n").size();
    const std::string expected = report.substr(from, report.find("Optimal Rotation Matrix:") - from);
    std::string printed = out.str();
    for (size_t at = printed.find("(ICP "); at != std::string::npos; at = printed.find("(ICP ", at + 1)) {
        printed.replace(at + 5, printed.find("s)", at) - at - 5, "<t>");
    }
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(errors.str(), "");
}

}  // namespace
