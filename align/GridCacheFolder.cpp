/*
 * Keeps built distance grids as files named by a hash of the points and grid settings, so a later
 * run on the same input can load its grid instead of building it. A request resolves a file,
 * clears abandoned temporaries beside it, then loads the grid or builds it and starts a save on
 * another thread. In the per-user folder that save also removes the oldest grids until the folder
 * fits its bound. The caller collects the save's warnings with a final call that waits for the
 * thread. Deletion is driven by file names, so the patterns that write names and those that
 * recognise them must stay in step.
 */
#include "align/GridCacheFolder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "gridcache/GridCacheFile.h"

namespace cloudreg::align {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kFnvPrime = 1099511628211ull;
// Changes whenever the naming does, so that no name of one naming is read
// as another's.
constexpr char kNamingTag[] = "cloudreg grid cache name 1";
// Prefix, digit count and suffix are shared by gridCacheFileName and isGridName. Files named under
// an older pattern would no longer be listed, and so neither counted against the bound nor
// removed.
constexpr char kPrefix[] = "grid-";
constexpr char kSuffix[] = ".bin";
constexpr size_t kHexDigits = 16;
// A temporary file this old belongs to a write that will not finish.
constexpr double kStaleTemporarySeconds = 3600.0;

// Hashes the object's bytes as they lie in memory, so T must be a plain value without padding;
// padding bytes could give equal values different names.
template <typename T>
void hashValue(Fnv1a& hash, const T& value) {
    hash.update(&value, sizeof value);
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The exact length is checked first, which keeps the suffix comparison and the digit loop inside
// the string.
bool isGridName(const std::string& name) {
    const size_t length = std::strlen(kPrefix) + kHexDigits + std::strlen(kSuffix);
    if (name.size() != length || !startsWith(name, kPrefix) ||
        name.compare(length - std::strlen(kSuffix), std::string::npos, kSuffix) != 0) {
        return false;
    }
    for (size_t i = std::strlen(kPrefix); i < std::strlen(kPrefix) + kHexDigits; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

// The process id of a save's temporary file of `base` (PATH.tmp-PID-N,
// distance/GridFile), or 0 when `name` is no such file; with `base` empty,
// of any grid of the folder.
long temporaryWriter(const std::string& name, const std::string& base) {
    // The last mark is taken, so a base path that itself contains ".tmp-" is still split at the
    // part the save appended. For example "grid-00000000000000ab.bin.tmp-4321-7" splits into the
    // grid's name and "4321-7", and gives 4321.
    const size_t mark = name.rfind(".tmp-");
    if (mark == std::string::npos) return 0;
    const std::string of = name.substr(0, mark);
    // Without a base the part before the mark must itself be a grid name, so temporaries of other
    // programs in the folder are left alone.
    if (base.empty() ? !isGridName(of) : of != base) return 0;
    size_t at = mark + 5;
    const size_t pidStart = at;
    while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at]))) ++at;
    const size_t pidEnd = at;
    if (pidEnd == pidStart || at >= name.size() || name[at] != '-') return 0;
    const size_t countStart = ++at;
    while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at]))) ++at;
    // The count must have digits and end the name. At most 9 digits of process id keep the value
    // within a 32-bit pid_t, so the later cast cannot turn it into another process or a negative
    // id.
    if (at == countStart || at != name.size() || pidEnd - pidStart > 9) return 0;
    return std::atol(name.substr(pidStart, pidEnd - pidStart).c_str());
}

bool isTemporaryName(const std::string& name) { return temporaryWriter(name, "") > 0; }

// A temporary file whose writer cannot finish it: its process is gone, or it
// is an hour old (the id reused since, or a writer on another machine that
// shares the folder and stopped).
bool isStale(const std::string& name, const std::string& base, std::time_t modified, std::time_t now) {
    const long pid = temporaryWriter(name, base);
    // Zero must not reach kill, where it would mean the caller's own process group and make the
    // writer look alive.
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and just tests whether the process exists. EPERM means it exists
    // but belongs to another user, so it counts as alive.
    const bool alive = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    return !alive || std::difftime(now, modified) >= kStaleTemporarySeconds;
}

// The modification time is kept beside the entry at full nanosecond resolution, because grids
// written within the same second still need an order of removal.
struct Found {
    GridCacheEntry entry;
    timespec modified{};
    bool temporary = false;
};

// The folder's grids and temporary files; nothing when it cannot be listed.
std::vector<Found> listFolder(const std::string& folder) {
    std::vector<Found> found;
    std::error_code failure;
    fs::directory_iterator it(folder, failure);
    // An error while stepping ends the loop and keeps what was found so far, so callers may get a
    // partial list but no exception from the iteration.
    for (; !failure && it != fs::directory_iterator(); it.increment(failure)) {
        const std::string name = it->path().filename().string();
        const bool temporary = isTemporaryName(name);
        if (!temporary && !isGridName(name)) continue;
        struct stat status;
        // lstat does not follow symbolic links, so a link with a grid's name is skipped like a
        // folder, and its target's size is not counted.
        if (::lstat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        Found f;
        f.entry.path = it->path().string();
        f.entry.bytes = static_cast<uint64_t>(status.st_size);
        f.modified = status.st_mtim;
        f.temporary = temporary;
        found.push_back(std::move(f));
    }
    return found;
}

// Orders by modification time, which modelThroughGridCache renews when it loads an entry from the
// user's folder, so the first is the one longest unused. The path breaks ties, which makes the
// order of removal the same on each run.
bool earlier(const Found& a, const Found& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec < b.modified.tv_nsec;
    return a.entry.path < b.entry.path;
}

// A file that is already gone counts as removed, since another run may be tidying the same folder.
// On a real failure errno is left for the caller to report.
bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

// Makes `folder` and every missing folder above it, each with mode 0700;
// gives the reason when that fails, "" otherwise.
std::string makeFolder(const fs::path& folder) {
    // The recursion climbs until it meets an existing folder, an empty parent (a relative path) or
    // the root, which is its own parent, and makes the missing folders on the way back down.
    std::error_code failure;
    if (fs::is_directory(folder, failure)) return "";
    const fs::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
        const std::string problem = makeFolder(parent);
        if (!problem.empty()) return problem;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::strerror(errno);
    }
    // Made by another run meanwhile is as good; a file of that name is not.
    if (!fs::is_directory(folder, failure)) return "'" + folder.string() + "' is not a folder";
    return "";
}

std::string sizeText(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// Writes the grid to `file` and, in the user's folder, keeps the folder
// within its bound; gives the warnings. Never throws: it runs on a thread of
// its own, and a cache only ever costs a warning.
std::vector<std::string> saveGrid(const Model& model, const std::string& file, bool automatic) {
    std::vector<std::string> warnings;
    try {
        model.saveGrid(file);
    } catch (const std::exception& failure) {
        warnings.push_back(failure.what());
        return warnings;
    }
    // A file the caller named is in a folder of the caller's choosing, so nothing beside it is
    // counted or removed.
    if (!automatic) return warnings;
    std::string warning;
    const uint64_t bound = gridCacheBound(&warning);
    if (!warning.empty()) warnings.push_back(warning);
    for (const GridCacheEntry& removed : boundGridCacheFolder(fs::path(file).parent_path().string(), bound)) {
        // The grid just written is normally the newest and so the last to go. Meeting it among the
        // removed files means that dropping the older ones did not make enough room.
        if (removed.path == file) {
            warnings.push_back("The grid (" + sizeText(removed.bytes) + ") is larger than the grid cache's bound of " +
                               sizeText(bound) + " (" + kGridCacheBoundVariable + "): not kept");
        }
    }
    return warnings;
}

}  // namespace

// FNV-1a: each byte is mixed in by XOR before the multiplication. The state carries over between
// calls, so hashing "ab" then "c" equals hashing "abc"; where one field ends and the next begins
// leaves no trace.
void Fnv1a::update(const void* bytes, size_t size) {
    const unsigned char* at = static_cast<const unsigned char*>(bytes);
    uint64_t state = state_;
    for (size_t i = 0; i < size; ++i) {
        state = (state ^ at[i]) * kFnvPrime;
    }
    state_ = state;
}

// A new setting that changes the grid's cells has to be added here, or two different grids would
// share one file name.
void hashGridSettings(Fnv1a& hash, const GridSettings& grid) {
    hashValue(hash, grid.gridSize);
    hashValue(hash, grid.expandFactor);  // its bits: the file compares them so too
    hashValue(hash, grid.method);        // its int32_t value
    // threads: left out, the grid is the same cell for cell at any count.
}

// The count goes in before the points so that the variable-length part is delimited. The points
// are hashed in order, so the same cloud in another order gets another key.
uint64_t gridCacheKey(const Point3* points, size_t count, const GridSettings& grid) {
    Fnv1a hash;
    hash.update(kNamingTag, sizeof kNamingTag);
    hashValue(hash, static_cast<uint64_t>(count));
    if (count > 0) hash.update(points, count * sizeof(Point3));
    hashGridSettings(hash, grid);
    return hash.value();
}

std::string gridCacheFileName(const Point3* points, size_t count, const GridSettings& grid) {
    char digits[kHexDigits + 1];
    // Padding with zeros to 16 digits gives the fixed length isGridName demands: a key of 0x1a2b
    // becomes "grid-0000000000001a2b.bin".
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(gridCacheKey(points, count, grid)));
    return std::string(kPrefix) + digits + kSuffix;
}

// A relative XDG_CACHE_HOME is passed over in favour of HOME, as the folder would otherwise depend
// on where the program was started. An empty result means there is no folder, and only then is
// whyNot written.
std::string gridCacheFolder(std::string* whyNot) {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/') {
        return (fs::path(cache) / "cloudreg" / "grids").string();
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return (fs::path(home) / ".cache" / "cloudreg" / "grids").string();
    }
    if (whyNot != nullptr) {
        *whyNot = "neither XDG_CACHE_HOME nor HOME is set to an absolute path";
    }
    return "";
}

// Reads sizes such as "1.5GiB": whole 1, fraction 0.5, unit 1024^3 = 1073741824, giving 1073741824
// + 536870912 = 1610612736 bytes. Signs and spaces are refused, and `bytes` is left untouched
// whenever the result is false.
bool parseByteCount(const std::string& text, uint64_t& bytes) {
    // Whole numbers are read exactly (a bound of 2^64 - 1 bytes stays that);
    // only a fraction goes through a double.
    size_t at = 0;
    uint64_t whole = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        if (__builtin_mul_overflow(whole, uint64_t{10}, &whole) ||
            __builtin_add_overflow(whole, static_cast<uint64_t>(text[at] - '0'), &whole)) {
            return false;
        }
    }
    if (at == 0) return false;
    double fraction = 0.0;
    if (at < text.size() && text[at] == '.') {
        const size_t first = ++at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
        if (at == first) return false;  // "1."
        fraction = std::strtod(("0." + text.substr(first, at - first)).c_str(), nullptr);
    }
    std::string suffix;
    for (size_t i = at; i < text.size(); ++i) {
        suffix += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    }
    // Dropping a final B makes "KB" the same as "K" and "KiB" the same as "Ki"; a lone "B" leaves
    // an empty suffix and a unit of 1.
    if (!suffix.empty() && suffix.back() == 'B') suffix.pop_back();
    uint64_t unit = 1;
    if (!suffix.empty()) {
        const size_t power = std::string("KMGT").find(suffix[0]);
        if (power == std::string::npos || suffix.size() > 2 || (suffix.size() == 2 && suffix[1] != 'I')) {
            return false;
        }
        const uint64_t base = suffix.size() == 2 ? 1024 : 1000;
        // K is at position 0 and still needs one factor, hence the inclusive limit; T takes four,
        // and 1024^4 = 2^40 fits easily.
        for (size_t p = 0; p <= power; ++p) unit *= base;
    }
    uint64_t value = 0;
    if (__builtin_mul_overflow(whole, unit, &value)) return false;
    // A part of a byte is dropped, so "1.5" without a unit is 1 byte.
    const double part = std::floor(fraction * static_cast<double>(unit));
    if (part > 0.0 && __builtin_add_overflow(value, static_cast<uint64_t>(part), &value)) return false;
    bytes = value;
    return true;
}

uint64_t gridCacheBound(std::string* warning) {
    const char* text = std::getenv(kGridCacheBoundVariable);
    // Unset and empty both mean the default. An explicit 0 is a valid size, with which a saved
    // grid is removed again straight after it was written.
    if (text == nullptr || text[0] == '\0') return kDefaultGridCacheBytes;
    uint64_t bytes = 0;
    if (parseByteCount(text, bytes)) return bytes;
    if (warning != nullptr) {
        *warning = std::string(kGridCacheBoundVariable) + "='" + text +
                   "' is not a size (bytes, or a number with K, M, G, T or KiB, MiB, GiB, TiB): the grid cache is "
                   "bounded by the default " +
                   sizeText(kDefaultGridCacheBytes);
    }
    return kDefaultGridCacheBytes;
}

// Stale temporaries go whatever the bound, so a bound of UINT64_MAX clears them and keeps the
// grids. Temporaries still being written are left and do not count towards the total.
std::vector<GridCacheEntry> boundGridCacheFolder(const std::string& folder, uint64_t bound) {
    std::vector<Found> found = listFolder(folder);
    // Temporaries go in the order of their names, whatever the listing's.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.entry.path < b.entry.path; });
    std::vector<GridCacheEntry> removed;
    const std::time_t now = std::time(nullptr);
    std::vector<Found> grids;
    for (Found& f : found) {
        if (f.temporary) {
            if (isStale(fs::path(f.entry.path).filename().string(), "", f.modified.tv_sec, now) &&
                removeFile(f.entry.path)) {
                removed.push_back(f.entry);
            }
        } else {
            grids.push_back(std::move(f));
        }
    }
    uint64_t total = 0;
    for (const Found& f : grids) total += f.entry.bytes;
    std::sort(grids.begin(), grids.end(), earlier);
    for (const Found& f : grids) {
        // With grids of 400, 300 and 500 MB from oldest to newest and a bound of 900 MB, the total
        // of 1200 drops to 800 after the first removal and the loop stops. A grid that cannot be
        // removed stays in the total, and the next oldest is tried.
        if (total <= bound) break;
        if (removeFile(f.entry.path)) {
            total -= f.entry.bytes;
            removed.push_back(f.entry);
        }
    }
    return removed;
}

// The counterpart of boundGridCacheFolder for a file the caller named: it considers temporaries of
// that one base name and never touches finished grids.
std::vector<GridCacheEntry> sweepGridCacheTemporaries(const std::string& file) {
    std::vector<GridCacheEntry> removed;
    const fs::path given(file);
    const std::string base = given.filename().string();
    // A bare file name has an empty parent path, which the directory iterator could not open, so
    // the current folder is named explicitly.
    const fs::path folder = given.parent_path().empty() ? fs::path(".") : given.parent_path();
    const std::time_t now = std::time(nullptr);
    std::error_code failure;
    for (fs::directory_iterator it(folder, failure); !failure && it != fs::directory_iterator();
         it.increment(failure)) {
        const std::string name = it->path().filename().string();
        struct stat status;
        if (temporaryWriter(name, base) == 0) continue;
        if (::lstat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        if (isStale(name, base, status.st_mtim.tv_sec, now) && removeFile(it->path().string())) {
            removed.push_back({it->path().string(), static_cast<uint64_t>(status.st_size)});
        }
    }
    return removed;
}

// Unlike the bounding, this takes whatever listFolder reports, without asking whether a
// temporary's writer is still running. The folder itself stays, and a file that cannot be removed
// is reported while the rest are still tried.
ClearedGridCache clearGridCache() {
    ClearedGridCache cleared;
    std::string whyNot;
    cleared.folder = gridCacheFolder(&whyNot);
    if (cleared.folder.empty()) {
        cleared.problems.push_back("no grid cache folder: " + whyNot);
        return cleared;
    }
    std::vector<Found> found = listFolder(cleared.folder);
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.entry.path < b.entry.path; });
    for (const Found& f : found) {
        if (removeFile(f.entry.path)) {
            cleared.removed.push_back(f.entry);
        } else {
            cleared.problems.push_back("cannot remove '" + f.entry.path + "': " + std::strerror(errno));
        }
    }
    return cleared;
}

Model modelThroughGridCache(const std::string& setting, std::vector<Point3> points, const GridSettings& grid,
                            GridCacheUse& use) {
    // Resetting drops a future left from an earlier call, and a future made by std::async waits
    // for its task when it is dropped, so reusing `use` can block here until the earlier save
    // ends.
    use = GridCacheUse{};
    const bool automatic = setting == kAutomaticGridCache;
    if (automatic) {
        std::string whyNot;
        const std::string folder = gridCacheFolder(&whyNot);
        if (folder.empty()) {
            use.warnings.push_back("No grid cache folder (" + whyNot + "): the grid is built and not kept");
        } else if (const std::string problem = makeFolder(folder); !problem.empty()) {
            use.warnings.push_back("Cannot make the grid cache folder '" + folder + "': " + problem +
                                   ": the grid is built and not kept");
        } else {
            // The name depends on the points, so it has to be worked out before they are moved
            // into a model.
            use.file = (fs::path(folder) / gridCacheFileName(points.data(), points.size(), grid)).string();
        }
    } else {
        use.file = setting;
    }
    // Reached with an empty setting or after a folder problem above; the cache then costs at most
    // a warning and the grid is built as usual.
    if (use.file.empty()) {
        return Model(std::move(points), grid);
    }
    // A killed run's half-written grid would otherwise stay for good.
    if (automatic) {
        (void)boundGridCacheFolder(fs::path(use.file).parent_path().string(), UINT64_MAX);
    } else {
        (void)sweepGridCacheTemporaries(use.file);
    }

    // Moves the cloud into the model, so the vector handed in must not be read afterwards.
    const auto build = [&grid](std::vector<Point3>& cloud) { return Model(std::move(cloud), grid); };
    // The save says what keeps it from being written.
    const auto keep = [&use, automatic](const Model& built) {
        try {
            // The task captures its own copies of the model and the path, because it may still be
            // running after this function has returned and its locals are gone.
            use.save = std::async(std::launch::async,
                                  [built, file = use.file, automatic] { return saveGrid(built, file, automatic); });
        } catch (const std::system_error&) {
            // No thread to be had: the grid is written before the search instead.
            for (std::string& warning : saveGrid(built, use.file, automatic))
                use.warnings.push_back(std::move(warning));
        }
    };
    const auto unusable = [&use](const std::string& whyNot) {
        use.warnings.push_back("Grid cache '" + use.file + "' " + whyNot + ": building the grid again");
    };
    Model model = modelThroughCacheFile(use.file, points, grid, build, keep, unusable, use.loaded);
    // The use that keeps an entry from being the next one removed.
    if (use.loaded && automatic) (void)::utimensat(AT_FDCWD, use.file.c_str(), nullptr, 0);
    return model;
}

// Call this before reading the final warnings, since those of a background save arrive here. get()
// waits for the save and leaves the future invalid, so a second call does nothing, as does a call
// when no save was started.
void finishGridCache(GridCacheUse& use) {
    if (!use.save.valid()) return;
    for (std::string& warning : use.save.get()) use.warnings.push_back(std::move(warning));
}

}  // namespace cloudreg::align
