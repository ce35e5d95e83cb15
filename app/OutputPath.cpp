/*
 * Answers questions about output paths: whether two name one file, where a link leads, and whether
 * a file can be created there. outputPathProblem combines most of the helpers: it resolves the
 * path, settles folders and special files, then creates a temporary file beside the target and
 * removes it.
 */
#include "app/OutputPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace cloudreg {

// Device and inode numbers match through links and different spellings. When either path cannot be
// looked up, such as a result not yet created, the resolved paths are compared instead: in folder
// /w, out.txt and ./out.txt both become /w/out.txt.
bool sameFile(const std::string& first, const std::string& second) {
    struct stat a {};
    struct stat b {};
    if (::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }
    std::error_code failed;
    const std::filesystem::path one = std::filesystem::weakly_canonical(std::filesystem::absolute(first), failed);
    const std::filesystem::path other = std::filesystem::weakly_canonical(std::filesystem::absolute(second), failed);
    return !failed && one.lexically_normal() == other.lexically_normal();
}

std::filesystem::path outputTarget(const std::string& path) {
    std::error_code failed;
    const std::filesystem::path given(path);
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(given, failed))) {
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(given, failed);
        if (!failed) {
            return resolved;
        }
    }
    return given;
}

bool isSpecialFile(const std::filesystem::path& target) {
    struct stat status {};
    return ::stat(target.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
}

// Sizes are in bytes, and the min keeps the unsigned subtraction from wrapping when prefix and
// suffix alone exceed the limit. With room 20, a 30-byte name ending in .txt keeps its first 16
// bytes and .txt; an extension longer than 10, dot included, is not kept and the name is simply
// cut at 20.
std::string nameBeside(const std::string& prefix, const std::string& name, const std::string& suffix) {
    const size_t room = kLongestFileName - std::min(kLongestFileName, prefix.size() + suffix.size());
    if (name.size() <= room) {
        return prefix + name + suffix;
    }
    const size_t dot = name.rfind('.');
    const std::string extension = dot == std::string::npos || name.size() - dot > room / 2 ? "" : name.substr(dot);
    return prefix + name.substr(0, room - extension.size()) + extension + suffix;
}

int createBeside(const std::filesystem::path& target, const char* purpose, std::string& name, bool shorten) {
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    const std::string suffix = std::string(purpose) + "XXXXXX";
    const std::string own = shorten ? nameBeside(".", target.filename().string(), suffix)
                                    : "." + target.filename().string() + suffix;
    std::string pattern = (folder / own).string();
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    // mkstemp overwrites the six X in place, so it needs a writable, null-terminated buffer that
    // ends in them. On success the caller owns both the open descriptor and the file.
    const int descriptor = ::mkstemp(text.data());
    name = text.data();
    return descriptor;
}

bool isWritableInPlace(const std::filesystem::path& target) {
    struct stat status {};
    return ::stat(target.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(target.c_str(), W_OK) == 0;
}

std::string outputPathProblem(const std::string& path, bool shortProbe) {
    if (path.empty()) {
        return "an empty file name";
    }
    const std::filesystem::path target = outputTarget(path);
    std::error_code failed;
    if (std::filesystem::is_directory(target, failed)) {
        return "it is a folder";
    }
    // Special files such as /dev/null are settled by access alone, since a probe would need a new
    // file in their folder.
    if (isSpecialFile(target)) {
        return ::access(target.c_str(), W_OK) == 0 ? "" : std::string("it cannot be written: ") + std::strerror(errno);
    }
    // An existing file the user may not write stays refused, as opening it
    // for writing would be.
    if (std::filesystem::exists(target, failed) && ::access(target.c_str(), W_OK) != 0) {
        return std::string("it cannot be written: ") + std::strerror(errno);
    }
    std::string probe;
    const int descriptor = createBeside(target, ".probe-", probe, shortProbe);
    if (descriptor < 0) {
        // Saved at once, because the stat and access calls in isWritableInPlace can overwrite
        // errno before the message is made.
        const int why = errno;
        // A folder closed to new files still lets an existing file be
        // written over in place, as it always could.
        if (isWritableInPlace(target)) {
            return "";
        }
        const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
        return "cannot create a file in folder '" + folder.string() + "': " + std::strerror(why);
    }
    ::close(descriptor);
    ::unlink(probe.c_str());
    return "";
}

}  // namespace cloudreg
