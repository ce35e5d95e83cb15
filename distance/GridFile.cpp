#include "distance/GridFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "distance/GridStorage.h"
#include "distance/TemporaryFiles.h"

namespace cloudreg {

namespace {

constexpr char kMagic[8] = {'C', 'L', 'R', 'G', 'G', 'R', 'I', 'D'};
constexpr uint32_t kByteOrderMark = 0x01020304u;
constexpr uint32_t kOtherByteOrderMark = 0x04030201u;
constexpr size_t kChecksumSize = 8;
// Cells are hashed, checked and moved in blocks of this many, small enough to
// stay in the caches between the read and the hash.
constexpr size_t kCellsPerChunk = size_t{1} << 16;

// Where the fields sit; see the table in GridFile.h.
constexpr size_t kAtByteOrder = 8;
constexpr size_t kAtVersion = 12;
constexpr size_t kAtPointsHash = 16;
constexpr size_t kAtPointCount = 24;
constexpr size_t kAtGridSize = 32;
constexpr size_t kAtMethod = 36;
constexpr size_t kAtExpandFactor = 40;
constexpr size_t kAtGeometry = 48;
constexpr size_t kAtCellCount = 104;
constexpr size_t kAtHeaderCheck = 112;
static_assert(kAtHeaderCheck + 8 == kGridFileHeaderSize, "the header check ends the header");

template <typename T>
T readField(const unsigned char* header, size_t at) {
    T value;
    std::memcpy(&value, header + at, sizeof value);
    return value;
}

template <typename T>
void writeField(unsigned char* header, size_t at, T value) {
    std::memcpy(header + at, &value, sizeof value);
}

uint64_t bitsOf(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double doubleOf(uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A value as the configuration file would give it, with every digit needed
// to tell two doubles apart, since they are compared by their bits.
std::string settingText(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string systemReason(int error) { return std::strerror(error); }

constexpr uint32_t kLargestMethod = static_cast<uint32_t>(DistanceMethod::Exact);

const char* methodWord(uint32_t method) {
    return method == static_cast<uint32_t>(DistanceMethod::Exact) ? "exact" : "propagated";
}

// An open file descriptor, closed with the object.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, giving errno of a failed close (0 when it succeeded): a
    // write that the system defers may only fail here.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Reads up to `size` bytes, fewer only at the end of the file; gives the count
// read, or -1 with errno set.
ptrdiff_t readFully(int fd, void* into, size_t size) {
    unsigned char* at = static_cast<unsigned char*>(into);
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, at + done, size - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ptrdiff_t>(done);
}

// Gives 0 when every byte was written, errno otherwise.
int writeFully(int fd, const void* from, size_t size) {
    const unsigned char* at = static_cast<const unsigned char*>(from);
    size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, at + done, size - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(put);
    }
    return 0;
}

// The header a file of this grid and key starts with, its check included.
void fillHeader(unsigned char* header, const GridFileKey& key, const DistanceGrid& grid, uint64_t cellCount) {
    std::memset(header, 0, kGridFileHeaderSize);
    std::memcpy(header, kMagic, sizeof kMagic);
    writeField(header, kAtByteOrder, kByteOrderMark);
    writeField(header, kAtVersion, kGridFileVersion);
    writeField(header, kAtPointsHash, key.pointsHash);
    writeField(header, kAtPointCount, key.pointCount);
    writeField(header, kAtGridSize, static_cast<int32_t>(grid.gridSize));
    writeField(header, kAtMethod, static_cast<uint32_t>(grid.method));
    writeField(header, kAtExpandFactor, bitsOf(key.expandFactor));
    const double geometry[7] = {grid.scale, grid.xMin, grid.xMax, grid.yMin, grid.yMax, grid.zMin, grid.zMax};
    std::memcpy(header + kAtGeometry, geometry, sizeof geometry);
    writeField(header, kAtCellCount, cellCount);
    writeField(header, kAtHeaderCheck, contentHash(header, kAtHeaderCheck));
}

// A grid whose lookups cannot go wrong: finite bounds in increasing order and
// a positive finite scale. Only a file written from a broken grid, or made by
// hand with its checks recomputed, fails this.
bool usableGeometry(const double* geometry) {
    for (int g = 0; g < 7; ++g) {
        if (!std::isfinite(geometry[g])) return false;
    }
    return geometry[0] > 0.0 && geometry[2] > geometry[1] && geometry[4] > geometry[3] && geometry[6] > geometry[5];
}

// Whether any of the floats is negative, infinite or not a number, that is,
// has its sign bit or all its exponent bits set. Two floats are tested at once
// in a 64-bit word: adding 0x00800000 to a float's exponent bits carries into
// its sign bit exactly when they are all set, and never beyond it.
bool holdsUnusableDistance(const float* cells, size_t count) {
    constexpr uint64_t kExponents = 0x7F8000007F800000ull;
    constexpr uint64_t kCarry = 0x0080000000800000ull;
    constexpr uint64_t kSigns = 0x8000000080000000ull;
    uint64_t flags = 0;
    size_t c = 0;
    for (; c + 2 <= count; c += 2) {
        uint64_t word;
        std::memcpy(&word, cells + c, sizeof word);
        flags |= word | ((word & kExponents) + kCarry);
    }
    if (c < count) {
        uint32_t last;
        std::memcpy(&last, cells + c, sizeof last);
        flags |= last | ((last & 0x7F800000u) + 0x00800000u);
    }
    return (flags & kSigns) != 0;
}

// Most of a load is the kernel giving the fresh block its pages as the read
// fills it, one fault per 4 KiB page; asking for huge pages takes much of
// that away where the system grants them (bench/README.md, grid cache). Only
// a hint: refused, nothing changes.
void adviseHugePages(void* block, size_t bytes) {
#if defined(MADV_HUGEPAGE)
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(page - 1);
    if (end > start) {
        ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    }
#else
    (void)block;
    (void)bytes;
#endif
}

}  // namespace

uint64_t gridPointsHash(const Point3* points, size_t count) {
    return contentHash(points, count * sizeof(Point3), static_cast<uint64_t>(count));
}

GridFileKey gridFileKey(const Point3* points, size_t count, int32_t gridSize, double expandFactor,
                        DistanceMethod method) {
    return GridFileKey{gridPointsHash(points, count), static_cast<uint64_t>(count), gridSize, expandFactor, method};
}

std::string writeGridFile(const std::string& path, const GridFileKey& key, const DistanceGrid& grid) {
    if (grid.distances == nullptr || grid.gridSize <= 0) {
        return "the grid has no distances";
    }
    const uint64_t side = static_cast<uint64_t>(grid.gridSize);
    const uint64_t cellCount = side * side * side;

    // A name of its own for every writer, in processes and threads alike, in
    // the folder of the file, so that the rename stays within one file system.
    static std::atomic<unsigned> nextWriter{0};
    const std::string temporary = path + ".tmp-" + std::to_string(static_cast<long>(::getpid())) + "-" +
                                  std::to_string(nextWriter++);
    // Renaming over a device or a pipe would replace the node itself (over
    // a folder, the rename fails with its own reason).
    struct stat existing;
    if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode)) {
        return "it is not a regular file";
    }
    // Removed by the process's signal handler should it end meanwhile;
    // known to it before the file exists, so no moment is missed.
    const int slot = rememberTemporaryFile(temporary);
    Descriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (out.get() < 0) {
        const int why = errno;
        forgetTemporaryFile(slot);
        return systemReason(why);
    }

    unsigned char header[kGridFileHeaderSize];
    fillHeader(header, key, grid, cellCount);
    ContentHash checksum;
    checksum.update(header, sizeof header);
    int failure = writeFully(out.get(), header, sizeof header);
    for (uint64_t first = 0; failure == 0 && first < cellCount; first += kCellsPerChunk) {
        const size_t count =
            static_cast<size_t>(cellCount - first < kCellsPerChunk ? cellCount - first : kCellsPerChunk);
        const float* cells = grid.distances + first;
        checksum.update(cells, count * sizeof(float));
        failure = writeFully(out.get(), cells, count * sizeof(float));
    }
    if (failure == 0) {
        const uint64_t sum = checksum.finish();
        failure = writeFully(out.get(), &sum, sizeof sum);
    }
    // No fsync: should the machine stop before the data reaches the disk, the
    // file under the name may come back short or zeroed, which its checksum
    // refuses, and the next run builds again.
    const int closed = out.close();
    if (failure == 0) failure = closed;
    if (failure == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        ::unlink(temporary.c_str());
    }
    forgetTemporaryFile(slot);
    return failure != 0 ? systemReason(failure) : "";
}

std::string readGridFile(const std::string& path, const GridFileKey& key, DistanceGrid& grid) {
    // Without waiting for a writer, should the name be a pipe's.
    Descriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) {
        return errno == ENOENT ? "does not exist" : "cannot be read: " + systemReason(errno);
    }
    struct stat status;
    if (::fstat(in.get(), &status) != 0) {
        return "cannot be read: " + systemReason(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return "is not a regular file";
    }
    const uint64_t fileSize = static_cast<uint64_t>(status.st_size);
    if (fileSize == 0) {
        return "is empty";
    }

    unsigned char header[kGridFileHeaderSize];
    const ptrdiff_t got = readFully(in.get(), header, sizeof header);
    if (got < 0) {
        return "cannot be read: " + systemReason(errno);
    }
    const size_t have = static_cast<size_t>(got);
    // The fields that every version keeps in place come first: what the file
    // is, its byte order, its version.
    if (std::memcmp(header, kMagic, have < sizeof kMagic ? have : sizeof kMagic) != 0) {
        return "is not a grid cache";
    }
    if (have < kAtVersion + 4) {
        return "is truncated";
    }
    const uint32_t mark = readField<uint32_t>(header, kAtByteOrder);
    if (mark == kOtherByteOrderMark) {
        return "was written on a machine of the other byte order";
    }
    if (mark != kByteOrderMark) {
        return "is damaged: its byte order mark is neither order";
    }
    const uint32_t version = readField<uint32_t>(header, kAtVersion);
    if (version != kGridFileVersion) {
        return "has format version " + std::to_string(version) + "; this build reads version " +
               std::to_string(kGridFileVersion);
    }
    if (have < kGridFileHeaderSize) {
        return "is truncated";
    }
    if (readField<uint64_t>(header, kAtHeaderCheck) != contentHash(header, kAtHeaderCheck)) {
        return "is damaged: its header check does not match";
    }

    if (readField<uint64_t>(header, kAtPointCount) != key.pointCount ||
        readField<uint64_t>(header, kAtPointsHash) != key.pointsHash) {
        return "was built for other model points";
    }
    const int32_t gridSize = readField<int32_t>(header, kAtGridSize);
    if (gridSize != key.gridSize) {
        return "was built for distTransSize " + std::to_string(gridSize) + ", not " + std::to_string(key.gridSize);
    }
    const uint64_t expandBits = readField<uint64_t>(header, kAtExpandFactor);
    if (expandBits != bitsOf(key.expandFactor)) {
        return "was built for distTransExpandFactor " + settingText(doubleOf(expandBits)) + ", not " +
               settingText(key.expandFactor);
    }

    // From here on the header is as written and matches the key; what can
    // still be wrong is the length, damage in the cells, or a file made from a
    // broken grid.
    const uint32_t method = readField<uint32_t>(header, kAtMethod);
    if (gridSize <= 0 || method > kLargestMethod) {
        return "holds a header this build cannot use";
    }
    const uint32_t wanted = static_cast<uint32_t>(key.method);
    if (method != wanted) {
        return std::string("was built with ") + methodWord(method) + " distances, not " + methodWord(wanted) + " ones";
    }
    const uint64_t side = static_cast<uint64_t>(gridSize);
    const uint64_t cellCount = side * side * side;
    if (readField<uint64_t>(header, kAtCellCount) != cellCount) {
        return "holds " + std::to_string(readField<uint64_t>(header, kAtCellCount)) + " cells, not " +
               std::to_string(cellCount);
    }
    const uint64_t expectedSize = kGridFileHeaderSize + cellCount * sizeof(float) + kChecksumSize;
    if (fileSize < expectedSize) {
        return "is truncated";
    }
    if (fileSize > expectedSize) {
        return "is longer than its grid";
    }
    double geometry[7];
    std::memcpy(geometry, header + kAtGeometry, sizeof geometry);
    if (!usableGeometry(geometry)) {
        return "holds a grid geometry that cannot be used";
    }

    HeldBlock<float> cells(
        static_cast<float*>(allocateGridStorage(cellCount, sizeof(float), gridSize, gridSize, gridSize)));
    adviseHugePages(cells.get(), static_cast<size_t>(cellCount * sizeof(float)));
    ContentHash checksum;
    checksum.update(header, sizeof header);
    bool unusable = false;
    for (uint64_t first = 0; first < cellCount; first += kCellsPerChunk) {
        const size_t count =
            static_cast<size_t>(cellCount - first < kCellsPerChunk ? cellCount - first : kCellsPerChunk);
        float* chunk = cells.get() + first;
        const ptrdiff_t read = readFully(in.get(), chunk, count * sizeof(float));
        if (read < 0) {
            return "cannot be read: " + systemReason(errno);
        }
        if (static_cast<size_t>(read) < count * sizeof(float)) {
            return "is truncated";  // shortened while it was read
        }
        checksum.update(chunk, count * sizeof(float));
        unusable = unusable || holdsUnusableDistance(chunk, count);
    }
    uint64_t stored = 0;
    const ptrdiff_t readSum = readFully(in.get(), &stored, sizeof stored);
    if (readSum < 0) {
        return "cannot be read: " + systemReason(errno);
    }
    if (readSum < static_cast<ptrdiff_t>(sizeof stored)) {
        return "is truncated";
    }
    if (stored != checksum.finish()) {
        return "is damaged: its checksum does not match";
    }
    if (unusable) {
        return "holds distances that are not finite numbers of 0 or above";
    }

    std::free(grid.distances);
    grid.distances = cells.release();
    grid.gridSize = gridSize;
    grid.expandFactor = doubleOf(expandBits);
    grid.method = static_cast<DistanceMethod>(method);
    grid.scale = geometry[0];
    grid.xMin = geometry[1];
    grid.xMax = geometry[2];
    grid.yMin = geometry[3];
    grid.yMax = geometry[4];
    grid.zMin = geometry[5];
    grid.zMax = geometry[6];
    return "";
}

void moveGrid(DistanceGrid& from, DistanceGrid& to) {
    std::free(to.distances);
    to.distances = from.distances;
    from.distances = nullptr;
    to.gridSize = from.gridSize;
    to.scale = from.scale;
    to.expandFactor = from.expandFactor;
    to.method = from.method;
    to.xMin = from.xMin;
    to.xMax = from.xMax;
    to.yMin = from.yMin;
    to.yMax = from.yMax;
    to.zMin = from.zMin;
    to.zMax = from.zMax;
}

}  // namespace cloudreg
