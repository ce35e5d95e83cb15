#pragma once

// What both programs check of a path they are to write, before any work.

#include <filesystem>
#include <string>

namespace cloudreg {

// Whether two paths name one file: existing files are compared by device
// and inode, which sees through links and different spellings; a name that
// does not exist yet is compared as a normalised absolute path.
bool sameFile(const std::string& first, const std::string& second);

// Where an output at `path` goes: the path itself, or the file a symbolic
// link names, so that a rename replaces that file and not the link.
std::filesystem::path outputTarget(const std::string& path);

// Something other than a regular file or a folder already there: a device,
// a pipe, a socket. Renaming a file over it would replace the node itself,
// so it is written into instead.
bool isSpecialFile(const std::filesystem::path& target);

// The longest file name a folder takes on the systems the project runs on.
constexpr size_t kLongestFileName = 255;

// `prefix` + `name` + `suffix`, with the middle of `name` left out when the
// whole would be longer than kLongestFileName (its extension stays last,
// for writers that choose the format by it): the name of a file beside
// another that a name of any legal length leaves room for.
std::string nameBeside(const std::string& prefix, const std::string& name, const std::string& suffix);

// A new, uniquely named file in the folder of `target`, open for writing
// ("." + its name + `purpose` + six random characters; with `shorten`, as
// nameBeside shortens it); -1 with errno set when none can be created.
// `name` receives its path.
int createBeside(const std::filesystem::path& target, const char* purpose, std::string& name, bool shorten = false);

// An existing regular file the user may write.
bool isWritableInPlace(const std::filesystem::path& target);

// Why no output can be stored at `path`, found without creating or
// truncating that file; "" when it can: a file can be created in its folder
// (a uniquely named probe is created there and removed again) or, for a
// device, a pipe or an existing file in a folder that takes no new files,
// it may be written. The reason is in a user's words ("it is a folder",
// "cannot create a file in folder 'F': File name too long"). With
// `shortProbe`, the probe's name is shortened as nameBeside does, for a
// writer whose temporary names are.
std::string outputPathProblem(const std::string& path, bool shortProbe = false);

}  // namespace cloudreg
