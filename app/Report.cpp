/*
 * Renders a run as text: the console blocks, the search's events and the result file, with the
 * same matrix printers serving console and file. The result is built whole in memory first. It
 * then goes either straight into a target that cannot be replaced, or into a temporary file that
 * takes the old one's place by a rename. ConsoleObserver keeps references to its two streams, so
 * both must outlive it.
 */
#include "app/Report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/OutputPath.h"

namespace cloudreg {

namespace {

void writeMatrixValue(std::ostream& out, double value) {
    // Room for the widest double in fixed notation (309 digits, sign, point,
    // seven decimals and the trailing blank).
    char field[400];
    // Formatting into a buffer leaves the stream's own precision and flags alone for whatever is
    // printed later. The width is a minimum: 0.5 gives three blanks, 0.5000000 and the trailing
    // blank, 13 characters in all.
    std::snprintf(field, sizeof field, "%12.7f ", value);
    out << field;
}

// Straight into the file: for a device, a pipe, or a file whose folder takes
// no new files.
ResultWrite writeInPlace(const std::filesystem::path& target, const std::string& bytes) {
    std::ofstream file(target);
    if (!file.is_open()) {
        return ResultWrite::CannotOpen;
    }
    file << bytes;
    // Closing here pushes out the buffered bytes while a failure can still be seen; the destructor
    // would swallow it.
    file.close();
    return file.fail() ? ResultWrite::CannotWrite : ResultWrite::Written;
}

bool writeAll(int descriptor, const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        // A call may take only part of the bytes, so each round goes on where the last one
        // stopped. A signal that interrupts it before anything is written is no failure.
        const ssize_t now = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (now < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<size_t>(now);
    }
    return true;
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
        // The separator goes before a row, not after it, so the last line stays open and the
        // callers here end it themselves.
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

bool resultFileCanBeWritten(const std::string& outputFName) { return outputPathProblem(outputFName).empty(); }

ResultWrite writeResultFile(const std::string& outputFName, double seconds, const Pose& pose) {
    std::ostringstream text;
    text << seconds << '\n';
    printRotation(text, pose);
    text << '\n';
    printTranslation(text, pose);
    text << '\n';
    const std::string bytes = text.str();

    const std::filesystem::path target = outputTarget(outputFName);
    if (isSpecialFile(target)) {
        return writeInPlace(target, bytes);
    }
    std::error_code failed;
    // A rename needs write permission on the folder, not on the file, so without the access check
    // a read-only result would be replaced.
    if (outputFName.empty() || std::filesystem::is_directory(target, failed) ||
        (std::filesystem::exists(target, failed) && ::access(target.c_str(), W_OK) != 0)) {
        return ResultWrite::CannotOpen;
    }
    std::string temporary;
    const int descriptor = createBeside(target, ".partial-", temporary);
    if (descriptor < 0) {
        return isWritableInPlace(target) ? writeInPlace(target, bytes) : ResultWrite::CannotOpen;
    }
    // The permissions a newly opened file would get, or those of the file
    // replaced; mkstemp itself makes the file private.
    struct stat existing {};
    mode_t mode = 0;
    if (::stat(target.c_str(), &existing) == 0) {
        // Keeps the permission, set-id and sticky bits and drops the file type stored in the same
        // field.
        mode = existing.st_mode & 07777;
    } else {
        // The mask can only be read by setting it, so the old one is put back at once. With a mask
        // of 022 the mode becomes 0666 & ~022 = 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    // Each step runs only if the one before it succeeded, and the data is flushed to disk before
    // the rename makes it the result.
    const bool complete = ::fchmod(descriptor, mode) == 0 && writeAll(descriptor, bytes) && ::fsync(descriptor) == 0;
    // Closed even after a failed step, so the descriptor is released either way; closing can
    // itself report a lost write.
    const bool closed = ::close(descriptor) == 0;
    if (!complete || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return ResultWrite::CannotWrite;
    }
    return ResultWrite::Written;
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
    // Wide enough for any float: at most 47 characters for the bound, 11 for the level, 8 of fixed
    // text and the terminator make 67.
    char line[96];
    std::snprintf(line, sizeof line, "LB=%f  L=%d\n", static_cast<double>(lowerBound), level);
    out_ << line;
}

void ConsoleObserver::svdNotConverged() { errors_ << "ERROR in SVD: No convergence in 30 iterations" << std::endl; }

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
