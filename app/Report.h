#pragma once

#include <map>
#include <ostream>
#include <string>

#include "app/Arguments.h"
#include "cloudreg/Registration.h"

namespace cloudreg {

// The console report of a run and its result file, all written here.

// "INPUT:", one "(name)->(value)" line per run argument, an empty line.
void printInputBlock(std::ostream& out, const RunArguments& arguments);

// "CONFIG:", one "(key)->(value)" line per entry in key order, an empty line.
void printConfigBlock(std::ostream& out, const std::map<std::string, std::string>& entries);

// The rotation's three rows of three values, or the translation's three rows
// of one, each value as "%12.7f ", a line end between rows, none after the last.
void printRotation(std::ostream& out, const Pose& pose);
void printTranslation(std::ostream& out, const Pose& pose);

enum class ResultWrite { Written, CannotOpen, CannotWrite };

// Seven lines: the registration time, the three rotation rows, the three
// translation values. A regular file (or a name not yet taken) is written
// whole to a new file in the same folder and renamed over it only once that
// is complete and flushed, so a failing write (a full disk) leaves an
// earlier result as it was; through a symbolic link the file it names is
// replaced. A device or a pipe is written directly, and so is an existing
// file in a folder that takes no new files. CannotOpen when no file
// can be created there, CannotWrite when the data did not reach it.
ResultWrite writeResultFile(const std::string& outputFName, double seconds, const Pose& pose);

// Whether a result can be stored at `outputFName`, found before the run
// without creating or truncating that file: true when a file can be
// created in its folder (a uniquely named probe file is created there and
// removed again) or, for a device, a pipe or an existing file in a folder
// that takes no new files, when it may be written.
bool resultFileCanBeWritten(const std::string& outputFName);

// Prints the search's progress as the tool's console lines.
class ConsoleObserver : public SearchObserver {
public:
    ConsoleObserver(std::ostream& out, std::ostream& errors) : out_(out), errors_(errors) {}

    void initialError(float error) override;
    void firstIcpImproved(float error, double seconds, const Pose& pose) override;
    void centreImproved(float error) override;
    void icpImproved(float error, double seconds) override;
    void progress(float lowerBound, int level) override;
    void svdNotConverged() override;
    void stopped(const RegistrationResult& result) override;

private:
    std::ostream& out_;
    std::ostream& errors_;
};

}  // namespace cloudreg
