#pragma once

// Where cloudreg-align and Python's align keep model grids for the next run,
// so that a second alignment against the same model reads its grid instead of
// building it, without the user naming a file: the setting "auto".
//
// - Where: $XDG_CACHE_HOME/cloudreg/grids/ when XDG_CACHE_HOME is an absolute
//   path (the XDG rule: a relative one is ignored), else
//   $HOME/.cache/cloudreg/grids/; with neither, one warning and no cache.
//   Missing folders are made with mode 0700, as the XDG rule asks.
// - Naming: grid-HHHHHHHHHHHHHHHH.bin, the 64-bit FNV-1a hash of everything
//   the grid depends on (gridCacheKey). The name only finds the file: the
//   file itself records the points' hash and count and the grid settings it
//   was built from (size, expand factor, method), and Model::loadGrid checks
//   them (and a checksum of every byte) before it uses a cell, so a hash
//   collision or a damaged entry costs a build, never a wrong grid.
// - Size: after each save the folder's grids are kept within a bound
//   (CLOUDREG_GRID_CACHE_MAX, default 2 GB), the least recently used removed
//   first; a load touches its file's modification time, which is the use
//   that counts.
// - Clearing: clearGridCache removes every grid of the folder.
// Nothing of it ever stops a run: a folder that cannot be made or written is
// one warning, and the grid is built as without a cache.

#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "cloudreg/Model.h"
#include "cloudreg/Point3.h"
#include "cloudreg/Settings.h"

namespace cloudreg::align {

// The grid cache setting that stands for the user's cache folder; any other
// non-empty setting is a file name ("./auto" for a file of that name).
inline constexpr const char kAutomaticGridCache[] = "auto";
// The variable that bounds the folder's size: bytes, or a number with a
// suffix (see parseByteCount).
inline constexpr const char kGridCacheBoundVariable[] = "CLOUDREG_GRID_CACHE_MAX";
// 2 GB: about 18 grids of the default 300 cells a side (108 MB each).
constexpr uint64_t kDefaultGridCacheBytes = 2000000000;

// The 64-bit FNV-1a hash (offset basis 14695981039346656037, prime
// 1099511628211), byte by byte: a published, widely used hash with a fixed
// definition, so a name made by one build is found by the next.
class Fnv1a {
public:
    void update(const void* bytes, size_t size);
    uint64_t value() const { return state_; }

private:
    uint64_t state_ = 14695981039346656037ull;
};

// Every field of the grid settings that changes the grid, into `hash`, each
// as its bytes. The one place that says what a grid depends on besides its
// points: a new field that changes the grid gets its line here.
void hashGridSettings(Fnv1a& hash, const GridSettings& grid);

// The hash a cache file is named by: a tag of this naming, the points'
// count, their bytes (the model points the grid is built from, as the engine
// gets them) and the grid settings.
uint64_t gridCacheKey(const Point3* points, size_t count, const GridSettings& grid);
// "grid-" + the key in 16 lower-case hexadecimal digits + ".bin".
std::string gridCacheFileName(const Point3* points, size_t count, const GridSettings& grid);

// The user's grid cache folder (not made here); "" when neither variable
// gives one, with the reason in `whyNot`.
std::string gridCacheFolder(std::string* whyNot = nullptr);

// A size in bytes: digits with an optional fraction, then an optional
// suffix, case-insensitive: K, M, G, T (powers of 1000) or KiB, MiB, GiB,
// TiB (powers of 1024), each with or without a trailing B ("2G", "500MB",
// "1.5GiB", "0"). False for anything else, or beyond 2^64 - 1.
bool parseByteCount(const std::string& text, uint64_t& bytes);

// The bound on the folder: CLOUDREG_GRID_CACHE_MAX, or the default when it is
// unset or empty. A value parseByteCount refuses gives the default and a
// warning in `warning`.
uint64_t gridCacheBound(std::string* warning);

struct GridCacheEntry {
    std::string path;
    uint64_t bytes = 0;
};

// Removes grids from `folder`, the least recently modified first (the
// earlier name first on a tie), until the rest total at most `bound` bytes;
// stale temporary files of a save (as sweepGridCacheTemporaries) go first,
// and count. Files of other names are left alone. Gives what was removed; a
// file that cannot be removed is skipped.
std::vector<GridCacheEntry> boundGridCacheFolder(const std::string& folder, uint64_t bound);

// Removes the temporary files a save of `file` leaves when its process is
// killed (FILE.tmp-PID-N beside it, distance/GridFile): those whose process
// no longer runs, or that are an hour old. A name of that exact pattern is
// the save's own; every run through a cache file sweeps them first.
std::vector<GridCacheEntry> sweepGridCacheTemporaries(const std::string& file);

struct ClearedGridCache {
    std::string folder;  // "" when there is no folder (`problems` says why)
    std::vector<GridCacheEntry> removed;
    std::vector<std::string> problems;  // one line per file that could not be removed
};

// Removes every grid of the user's cache folder, and every temporary file of
// a write there; the folder itself stays.
ClearedGridCache clearGridCache();

// How a run's model came about.
struct GridCacheUse {
    std::string file;     // the cache file used; "" for none
    bool loaded = false;  // its grid was read, not built
    std::vector<std::string> warnings;
    // A built grid's save, under way on a thread of its own: a grid does not
    // change once built, so it is written while the registration reads it,
    // and the first run pays nothing for the file. Its warnings, when done.
    std::future<std::vector<std::string>> save;
};

// The model of `points` (the sampled, normalised model points the engine
// gets) with grid settings `grid`: with `setting` empty, built; with
// "auto", through the user's cache folder as above; otherwise through the
// file `setting` names: read from it when it holds this very grid, else
// built and saved there (the save begun in `use.save`; finishGridCache
// waits for it). A file that cannot be used, or a cache that cannot be
// written, is a warning. Throws what the Model constructor throws.
Model modelThroughGridCache(const std::string& setting, std::vector<Point3> points, const GridSettings& grid,
                            GridCacheUse& use);
// Waits for a save still under way (nothing to wait for when none is) and
// adds its warnings to use.warnings.
void finishGridCache(GridCacheUse& use);

}  // namespace cloudreg::align
