/*
 * Writes outputs under temporary names, puts them in place together, and clears away what dead
 * runs left behind. Staging has the caller's writer fill a temporary; committing renames the
 * ordinary ones first and copies the rest into their pipes or devices; destruction drops whatever
 * is still staged. Each temporary is also registered in a list outside the class, from which the
 * signal handlers' cleanup works, so its slot has to be released once the file is renamed or
 * removed. The sweep recognises leftovers by building the same name again, so the naming and the
 * sweep must change together.
 */
#include "app/align/OutputFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "app/OutputPath.h"
#include "distance/TemporaryFiles.h"

namespace cloudreg::alignapp {

namespace {

namespace fs = std::filesystem;

// The process id keeps two runs writing the same output from sharing a temporary.
std::string temporaryName(const fs::path& target, long pid, const std::string& extra) {
    return nameBeside(kTemporaryOutputPrefix + std::to_string(pid) + "-" + extra, target.filename().string(), "");
}

// Copies the whole of `from` into the existing pipe or device `to`; "" or
// the reason it failed.
std::string copyInto(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::strerror(errno);
    const int out = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        // Saved first, because close may overwrite errno.
        const int why = errno;
        ::close(in);
        return std::strerror(why);
    }
    int failure = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) failure = errno;
            break;
        }
        // A pipe may take only part of the buffer: if it accepts 4096 of 65536 bytes, the next
        // write sends the remaining 61440. An interrupted write leaves the position alone and is
        // tried again.
        for (ssize_t done = 0; failure == 0 && done < got;) {
            const ssize_t now = ::write(out, buffer + done, static_cast<size_t>(got - done));
            if (now < 0 && errno != EINTR) failure = errno;
            if (now > 0) done += now;
        }
        if (failure != 0) break;
    }
    ::close(in);
    // Some write errors show up only at close; an earlier failure keeps precedence as the cause.
    if (::close(out) != 0 && failure == 0) failure = errno;
    return failure == 0 ? "" : std::strerror(failure);
}

// Signal 0 delivers nothing and only tests whether the process exists. EPERM means it exists but
// belongs to someone else. Zero and negative numbers would address process groups, so they are
// excluded.
bool processAlive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace

OutputFiles::~OutputFiles() {
    for (Staged& file : staged_) {
        discard(file);
    }
}

void OutputFiles::discard(Staged& file) {
    ::unlink(file.temporary.c_str());
    // Released only after the unlink, so a signal arriving in between still finds the file
    // registered.
    forgetTemporaryFile(file.slot);
    file.slot = -1;
}

void OutputFiles::stage(const std::string& path, const std::function<void(const std::string&)>& write) {
    Staged file;
    file.given = path;
    const fs::path target = outputTarget(path);
    file.path = target.string();
    file.special = isSpecialFile(target);
    // Beside a device there may be no room for a file (/dev): the temporary
    // folder has.
    std::error_code unknown;
    const fs::path folder = file.special ? fs::temp_directory_path(unknown) : target.parent_path();
    // Two devices may share a name (/dev/null, a pipe called null) there.
    const std::string extra = file.special ? std::to_string(staged_.size()) + "-" : std::string();
    file.temporary = (folder / temporaryName(target, ::getpid(), extra)).string();
    // Registered before the writer starts, so that a run ended in the middle of writing still has
    // the file removed.
    file.slot = rememberTemporaryFile(file.temporary);
    try {
        write(file.temporary);
    } catch (const std::exception& error) {
        // The file is not in staged_ yet, so the destructor would not remove it.
        discard(file);
        // A writer's own message already names the file: by the temporary
        // name, which the user never gave, said as the output's.
        std::string failure = error.what();
        const std::string temporaryName = fs::path(file.temporary).filename().string();
        // The full path goes first: replacing the bare name inside it would leave the temporary's
        // folder in front of the user's path. The search resumes after the inserted text, so a
        // path that itself contains the name cannot loop forever.
        for (const std::string& name : {file.temporary, temporaryName}) {
            for (size_t at = failure.find(name); at != std::string::npos; at = failure.find(name, at + path.size())) {
                failure.replace(at, name.size(), path);
            }
        }
        if (failure.find(path) != std::string::npos) {
            throw std::runtime_error(failure);
        }
        throw std::runtime_error("Unable to write '" + path + "': " + failure);
    }
    staged_.push_back(file);
}

void OutputFiles::commit() {
    sigset_t interrupt, before;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    // A Ctrl-C pressed now stays pending and is delivered when the old mask is restored, after the
    // last rename.
    sigprocmask(SIG_BLOCK, &interrupt, &before);
    std::string failure;
    for (Staged& file : staged_) {
        if (file.special) continue;
        if (failure.empty() && std::rename(file.temporary.c_str(), file.path.c_str()) != 0) {
            failure = "Unable to write '" + file.given + "': " + std::strerror(errno);
        }
        // After a successful rename the temporary name is gone and only its slot is left to
        // release. Once one rename has failed, no later file is renamed and the remaining
        // temporaries are removed.
        if (failure.empty()) {
            forgetTemporaryFile(file.slot);
        } else {
            discard(file);
        }
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    // A pipe may wait for its reader: Ctrl-C is not held back then.
    for (Staged& file : staged_) {
        if (!file.special) continue;
        if (failure.empty()) {
            const std::string problem = copyInto(file.temporary, file.path);
            if (!problem.empty()) failure = "Unable to write '" + file.given + "': " + problem;
        }
        // The temporary goes whether or not it was copied, as nothing is renamed here.
        discard(file);
    }
    // Emptied before the throw, or the destructor would handle files and slots already dealt with.
    staged_.clear();
    if (!failure.empty()) {
        throw std::runtime_error(failure);
    }
}

void sweepStaleTemporaries(const std::vector<std::string>& outputs) {
    for (const std::string& output : outputs) {
        if (output.empty()) continue;
        const fs::path target = outputTarget(output);
        // An empty path cannot be opened as a folder, so a bare output name is looked for in ".".
        const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        std::error_code failure;
        // A folder that cannot be listed is passed over without an exception.
        for (fs::directory_iterator it(folder, failure); !failure && it != fs::directory_iterator();
             it.increment(failure)) {
            const std::string found = it->path().filename().string();
            const size_t prefix = std::strlen(kTemporaryOutputPrefix);
            if (found.compare(0, prefix, kTemporaryOutputPrefix) != 0) continue;
            size_t at = prefix;
            while (at < found.size() && at - prefix < 10 && std::isdigit(static_cast<unsigned char>(found[at]))) ++at;
            // At most ten digits are taken, which bounds the number that atol has to convert.
            const long pid = std::atol(found.substr(prefix, at - prefix).c_str());
            // For out.ply, a file found with the id 4711 must equal the name process 4711 would
            // have given out.ply. Another output's leftover, or an id with leading zeros, does not
            // match and stays.
            if (at == prefix || found != temporaryName(target, pid, "")) continue;
            struct stat status {};
            // lstat does not follow links, so a link with a matching name is left alone.
            if (::lstat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
            if (!processAlive(pid)) ::unlink(it->path().c_str());
        }
    }
}

}  // namespace cloudreg::alignapp
