#include "app/Report.h"

#include <cstdio>
#include <fstream>

namespace cloudreg {

namespace {

void writeMatrixValue(std::ostream& out, double value) {
    // Room for the widest double in fixed notation (309 digits, sign, point,
    // seven decimals and the trailing blank).
    char field[400];
    std::snprintf(field, sizeof field, "%12.7f ", value);
    out << field;
}

}  // namespace

void printInputBlock(std::ostream& out, const RunArguments& arguments) {
    out << "INPUT:" << std::endl;
    out << "(modelFName)->(" << arguments.modelFName << ")" << std::endl;
    out << "(dataFName)->(" << arguments.dataFName << ")" << std::endl;
    out << "(NdDownsampled)->(" << arguments.NdDownsampled << ")" << std::endl;
    out << "(configFName)->(" << arguments.configFName << ")" << std::endl;
    out << "(outputFName)->(" << arguments.outputFName << ")" << std::endl;
    out << std::endl;
}

void printConfigBlock(std::ostream& out, const std::map<std::string, std::string>& entries) {
    out << "CONFIG:" << std::endl;
    for (const auto& entry : entries) {
        out << "(" << entry.first << ")->(" << entry.second << ")" << std::endl;
    }
    out << std::endl;
}

void printRotation(std::ostream& out, const Pose& pose) {
    for (int row = 0; row < 3; ++row) {
        if (row > 0) {
            out << '\n';
        }
        for (int col = 0; col < 3; ++col) {
            writeMatrixValue(out, pose.rotation[row][col]);
        }
    }
}

void printTranslation(std::ostream& out, const Pose& pose) {
    for (int row = 0; row < 3; ++row) {
        if (row > 0) {
            out << '\n';
        }
        writeMatrixValue(out, pose.translation[row]);
    }
}

bool writeResultFile(const std::string& outputFName, double seconds, const Pose& pose) {
    std::ofstream file(outputFName);
    if (!file.is_open()) {
        return false;
    }
    file << seconds << '\n';
    printRotation(file, pose);
    file << '\n';
    printTranslation(file, pose);
    file << '\n';
    file.close();
    return !file.fail();
}

void ConsoleObserver::initialError(float error) { out_ << "Error*: " << error << " (Init)" << std::endl; }

void ConsoleObserver::firstIcpImproved(float error, double seconds, const Pose& pose) {
    out_ << "Error*: " << error << " (ICP " << seconds << "s)" << std::endl;
    out_ << "ICP-ONLY Rotation Matrix:" << std::endl;
    printRotation(out_, pose);
    out_ << std::endl;
    out_ << "ICP-ONLY Translation Vector:" << std::endl;
    printTranslation(out_, pose);
    out_ << std::endl;
}

void ConsoleObserver::centreImproved(float error) { out_ << "Error*: " << error << std::endl; }

void ConsoleObserver::icpImproved(float error, double seconds) {
    out_ << "Error*: " << error << "(ICP " << seconds << "s)" << std::endl;
}

void ConsoleObserver::progress(float lowerBound, int level) {
    char line[96];
    std::snprintf(line, sizeof line, "LB=%f  L=%d\n", static_cast<double>(lowerBound), level);
    out_ << line;
}

void ConsoleObserver::svdNotConverged() {
    errors_ << "ERROR in SVD: No convergence in 30 iterations" << std::endl;
}

void ConsoleObserver::stopped(const RegistrationResult& result) {
    if (result.stoppedBy == StopReason::ToleranceMet) {
        out_ << "Error*: " << result.error << ", LB: " << result.lowerBound << ", epsilon: " << result.epsilon
             << std::endl;
    } else {
        out_ << "Rotation Queue Empty" << std::endl;
        out_ << "Error*: " << result.error << ", LB: " << result.lowerBound << std::endl;
    }
}

}  // namespace cloudreg
