// cloudreg-align end to end: scan files written the way other programs write
// them, the real program started on them as a user would, and its answers
// judged by what a user cares about. The pose must be right (rotation within
// 2 degrees, the data's centroid carried to within 1% of the model's size of
// where the true transform puts it), in every input format and in the files'
// own units far from the origin; the outputs it writes must say the same as
// the transform; a time limit and Ctrl-C stop it with outputs written, a
// second Ctrl-C with none; every refused input leaves the outputs as they
// were. The problems are small so that the file stays quick under the
// sanitizer build, and runs that several tests judge happen once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <open3d/Open3D.h>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scanio/ScanFile.h"
#include "tests/TempFolder.h"
#include "tests/support/FileText.h"
#include "tools/SyntheticSurface.h"

namespace {

using Clock = std::chrono::steady_clock;
using Folder = testfiles::Folder;
using Vec = std::array<double, 3>;
using Cloud = std::vector<Vec>;
using synthetic::Pose;

// ---------------------------------------------------------------------------
// Geometry of the test problems

// Every coordinate written is a multiple of 1/1024 well inside float range:
// ten decimals print it exactly and a float holds it exactly, so every format
// hands the program the very same numbers and the same problem must give the
// same bytes.
double quantised(double v) { return std::round(v * 1024.0) / 1024.0; }

Vec apply(const Pose& pose, const Vec& p) {
    Vec q{};
    for (int r = 0; r < 3; ++r) {
        q[r] = pose.rotation[r][0] * p[0] + pose.rotation[r][1] * p[1] + pose.rotation[r][2] * p[2] +
               pose.translation[r];
    }
    return q;
}

Pose compose(const Pose& a, const Pose& b) {  // a after b
    Pose c{};
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            c.rotation[r][k] = a.rotation[r][0] * b.rotation[0][k] + a.rotation[r][1] * b.rotation[1][k] +
                               a.rotation[r][2] * b.rotation[2][k];
        }
    }
    const Vec t = apply(a, b.translation);
    for (int r = 0; r < 3; ++r) c.translation[r] = t[r];
    return c;
}

Pose pose(const Vec& angleAxis, const Vec& translation) {
    return {synthetic::angleAxisToMatrix(angleAxis[0], angleAxis[1], angleAxis[2]), translation};
}

// `count` points of the synthetic surface scaled by `size`, moved by `where`.
Cloud surface(int count, uint32_t seed, double size, const Pose& where) {
    Cloud cloud;
    for (const cloudreg::Point3& p : synthetic::sampleSurface(count, seed)) {
        Vec q = apply(where, {size * p.x, size * p.y, size * p.z});
        for (double& v : q) v = quantised(v);
        cloud.push_back(q);
    }
    return cloud;
}

Vec centroid(const Cloud& cloud) {
    Vec c{0, 0, 0};
    for (const Vec& p : cloud) {
        for (int k = 0; k < 3; ++k) c[k] += p[k] / static_cast<double>(cloud.size());
    }
    return c;
}

double distance(const Vec& a, const Vec& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The model's size: its largest distance from its centroid.
double sizeOf(const Cloud& cloud) {
    const Vec c = centroid(cloud);
    double most = 0.0;
    for (const Vec& p : cloud) most = std::max(most, distance(p, c));
    return most;
}

// A scan as a user's program would hand it over: both clouds, and the pose
// that takes the data onto the model.
struct Problem {
    Cloud model;
    Cloud data;
    Pose truth;  // model ~ truth * data
};

// Model and data drawn separately from the same surface (no point of one is a
// point of the other), each placed by its own pose.
Problem problem(int modelCount, int dataCount, double size, const Pose& modelPose, const Pose& dataPose) {
    Problem p;
    p.model = surface(modelCount, 101, size, modelPose);
    p.data = surface(dataCount, 202, size, dataPose);
    p.truth = compose(modelPose, synthetic::inverse(dataPose));
    return p;
}

// ---------------------------------------------------------------------------
// Scan files, written byte by byte as their formats lay them out

std::string decimalLines(const Cloud& cloud) {
    std::string text;
    char line[128];
    for (const Vec& p : cloud) {
        std::snprintf(line, sizeof line, "%.10f %.10f %.10f\n", p[0], p[1], p[2]);
        text += line;
    }
    return text;
}

std::string floatBytes(const Cloud& cloud) {
    std::string bytes;
    for (const Vec& p : cloud) {
        for (const double v : p) {
            const float f = static_cast<float>(v);
            bytes.append(reinterpret_cast<const char*>(&f), sizeof f);
        }
    }
    return bytes;
}

std::string plyHeader(const char* format, size_t count) {
    return std::string("ply\nformat ") + format + " 1.0\ncomment written by AlignToolTest\nelement vertex " +
           std::to_string(count) + "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
}

std::string pcdHeader(const char* data, size_t count) {
    const std::string n = std::to_string(count);
    return "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\n"
           "COUNT 1 1 1\nWIDTH " +
           n + "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + n + "\nDATA " + data + "\n";
}

struct Format {
    const char* name;
    const char* extension;
    std::function<std::string(const Cloud&)> write;
};

const std::vector<Format>& formats() {
    static const std::vector<Format> all = {
        {"Text", "txt", [](const Cloud& c) { return std::to_string(c.size()) + "\n" + decimalLines(c); }},
        {"AsciiPly", "ply", [](const Cloud& c) { return plyHeader("ascii", c.size()) + decimalLines(c); }},
        {"BinaryPly", "ply",
         [](const Cloud& c) { return plyHeader("binary_little_endian", c.size()) + floatBytes(c); }},
        {"AsciiPcd", "pcd", [](const Cloud& c) { return pcdHeader("ascii", c.size()) + decimalLines(c); }},
        {"BinaryPcd", "pcd", [](const Cloud& c) { return pcdHeader("binary", c.size()) + floatBytes(c); }},
        {"Xyz", "xyz", [](const Cloud& c) { return decimalLines(c); }},
        {"Pts", "pts", [](const Cloud& c) { return std::to_string(c.size()) + "\n" + decimalLines(c); }},
    };
    return all;
}

const Format& format(const std::string& name) {
    for (const Format& f : formats()) {
        if (name == f.name) return f;
    }
    throw std::logic_error("no format " + name);
}

// A closed triangle mesh of the synthetic surface (a latitude-longitude grid
// of directions pushed out to the surface), moved by `where`.
struct Mesh {
    Cloud vertices;
    std::vector<std::array<int, 3>> triangles;
};

Mesh surfaceMesh(double size, const Pose& where) {
    constexpr int kStacks = 40;
    constexpr int kSlices = 80;
    const double pi = 3.14159265358979323846;
    Mesh mesh;
    const auto vertex = [&](double theta, double phi) {
        const double x = std::sin(theta) * std::cos(phi), y = std::sin(theta) * std::sin(phi), z = std::cos(theta);
        // As sampleSurface places the points: the radius, the stretch and the scale.
        const double radius = synthetic::detail::blobRadius(x, y, z) / 1.1;
        Vec p = apply(where, {size * x * radius, size * y * radius * 0.62, size * z * radius * 0.4});
        for (double& v : p) v = quantised(v);
        mesh.vertices.push_back(p);
    };
    vertex(0.0, 0.0);
    for (int s = 1; s < kStacks; ++s) {
        for (int l = 0; l < kSlices; ++l) vertex(pi * s / kStacks, 2.0 * pi * l / kSlices);
    }
    vertex(pi, 0.0);
    const auto ring = [&](int s, int l) { return 1 + (s - 1) * kSlices + (l % kSlices); };
    const int south = static_cast<int>(mesh.vertices.size()) - 1;
    for (int l = 0; l < kSlices; ++l) {
        mesh.triangles.push_back({0, ring(1, l), ring(1, l + 1)});
        for (int s = 1; s + 1 < kStacks; ++s) {
            mesh.triangles.push_back({ring(s, l), ring(s + 1, l), ring(s + 1, l + 1)});
            mesh.triangles.push_back({ring(s, l), ring(s + 1, l + 1), ring(s, l + 1)});
        }
        mesh.triangles.push_back({ring(kStacks - 1, l), south, ring(kStacks - 1, l + 1)});
    }
    return mesh;
}

std::string objText(const Mesh& mesh) {
    std::string text = "# written by AlignToolTest\n";
    char line[128];
    for (const Vec& v : mesh.vertices) {
        std::snprintf(line, sizeof line, "v %.10f %.10f %.10f\n", v[0], v[1], v[2]);
        text += line;
    }
    for (const auto& t : mesh.triangles) {
        std::snprintf(line, sizeof line, "f %d %d %d\n", t[0] + 1, t[1] + 1, t[2] + 1);
        text += line;
    }
    return text;
}

std::string binaryStl(const Mesh& mesh) {
    std::string bytes(80, ' ');
    const uint32_t count = static_cast<uint32_t>(mesh.triangles.size());
    bytes.append(reinterpret_cast<const char*>(&count), sizeof count);
    for (const auto& t : mesh.triangles) {
        const Vec& a = mesh.vertices[static_cast<size_t>(t[0])];
        const Vec& b = mesh.vertices[static_cast<size_t>(t[1])];
        const Vec& c = mesh.vertices[static_cast<size_t>(t[2])];
        Vec n = {(b[1] - a[1]) * (c[2] - a[2]) - (b[2] - a[2]) * (c[1] - a[1]),
                 (b[2] - a[2]) * (c[0] - a[0]) - (b[0] - a[0]) * (c[2] - a[2]),
                 (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])};
        const double length = std::max(distance(n, {0, 0, 0}), 1e-30);
        for (double& v : n) v /= length;
        bytes += floatBytes({n, a, b, c});
        bytes.append(2, '\0');
    }
    return bytes;
}

// ---------------------------------------------------------------------------
// Running the program

struct Outcome {
    int status = -1;  // the exit status, or -1 when it did not exit by itself
    int signal = 0;   // the signal that ended it, if one did
    bool timedOut = false;
    std::string out;
    std::string err;
};

// The program running in `folder` with its standard output and error read
// through pipes; the argument list goes to it as it is, without a shell.
class Program {
public:
    // `inChild` runs in the child just before the program starts, for a
    // different standard output, a signal ignored or a limit: system calls
    // only, as after fork() in a process with threads.
    Program(const Folder& folder, const std::vector<std::string>& arguments,
            const std::function<void()>& inChild = {}) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::vector<std::string> words = {CLOUDREG_ALIGN_BINARY};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const std::string where = folder.path();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            if (inChild) inChild();
            if (::chdir(where.c_str()) == 0) ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (pid_ < 0) throw std::runtime_error("fork failed");
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int raw = 0;
            ::waitpid(pid_, &raw, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }

    pid_t pid() const { return pid_; }
    void signal(int number) const { ::kill(pid_, number); }

    // Reads until standard error holds `text`; false if the program ended or
    // `seconds` passed first.
    bool waitForError(const std::string& text, double seconds) {
        const Clock::time_point deadline = Clock::now() + toDuration(seconds);
        while (outcome_.err.find(text) == std::string::npos) {
            if ((out_ < 0 && err_ < 0) || Clock::now() >= deadline || !pump(deadline)) return false;
        }
        return true;
    }

    // Waits for the end, reading both streams; kills the program when it takes
    // longer than `seconds`.
    Outcome finish(double seconds) {
        const Clock::time_point deadline = Clock::now() + toDuration(seconds);
        while ((out_ >= 0 || err_ >= 0) && pump(deadline)) {
        }
        if (out_ >= 0 || err_ >= 0) {
            outcome_.timedOut = true;
            ::kill(pid_, SIGKILL);
        }
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
        reaped_ = true;
        if (WIFEXITED(raw)) outcome_.status = WEXITSTATUS(raw);
        if (WIFSIGNALED(raw)) outcome_.signal = WTERMSIG(raw);
        return outcome_;
    }

private:
    static Clock::duration toDuration(double seconds) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    // One wait for either stream; false once the deadline has passed.
    bool pump(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(std::min<long long>(left, 100))) < 0) return errno == EINTR;
        readInto(fds[0], out_, outcome_.out);
        readInto(fds[1], err_, outcome_.err);
        return true;
    }

    static void readInto(const pollfd& fd, int& stream, std::string& text) {
        if (stream < 0 || (fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        char buffer[65536];
        const ssize_t n = ::read(stream, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(stream);
            stream = -1;
        }
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_ = -1;
    int err_ = -1;
    Outcome outcome_;
};

// A run that has no reason to take long; a hung one is killed and fails.
Outcome run(const Folder& folder, const std::vector<std::string>& arguments) {
    Program program(folder, arguments);
    return program.finish(240.0);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::string show(const Outcome& o) {
    return "status " + std::to_string(o.status) + (o.signal ? ", signal " + std::to_string(o.signal) : "") +
           (o.timedOut ? ", killed after the time allowed" : "") + "\nstdout:\n" + o.out + "stderr:\n" + o.err;
}

// ---------------------------------------------------------------------------
// Reading its answers

struct Transform {
    double m[4][4] = {};
    Vec operator()(const Vec& p) const {
        Vec q{};
        for (int r = 0; r < 3; ++r) q[r] = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2] + m[r][3];
        return q;
    }
};

// Four lines of four numbers, the last line 0 0 0 1; nullopt for anything else.
std::optional<Transform> parseTransform(const std::string& text) {
    const std::vector<std::string> lines = linesOf(text);
    if (lines.size() != 4) return std::nullopt;
    Transform t;
    for (int r = 0; r < 4; ++r) {
        std::istringstream in(lines[static_cast<size_t>(r)]);
        for (double& v : t.m[r]) {
            if (!(in >> v)) return std::nullopt;
        }
        std::string extra;
        if (in >> extra) return std::nullopt;
    }
    if (t.m[3][0] != 0 || t.m[3][1] != 0 || t.m[3][2] != 0 || t.m[3][3] != 1) return std::nullopt;
    return t;
}

// Right: the rotation within 2 degrees of the truth, and the data's centroid
// moved to within 1% of the model's size of where the truth puts it. Raw
// translations are not compared: far from the origin they carry the rotation's
// error times the distance.
void expectRight(const std::string& transformText, const Problem& p) {
    const std::optional<Transform> found = parseTransform(transformText);
    ASSERT_TRUE(found) << "not a 4 x 4 transform:\n" << transformText;
    synthetic::Matrix3 rotation{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) rotation[r][c] = found->m[r][c];
    }
    EXPECT_LE(synthetic::rotationAngleDegrees(rotation, p.truth.rotation), 2.0) << transformText;
    const Vec c = centroid(p.data);
    EXPECT_LE(distance((*found)(c), apply(p.truth, c)), 0.01 * sizeOf(p.model)) << transformText;
}

// The raw text of the first value named `key` in the report (the top-level
// keys come before the nested ones of the same name).
std::string jsonValue(const std::string& json, const std::string& key) {
    const std::string name = "\"" + key + "\": ";
    const size_t at = json.find(name);
    if (at == std::string::npos) return "";
    const size_t begin = at + name.size();
    size_t end = begin;
    if (json[begin] == '"') {
        end = json.find('"', begin + 1) + 1;
    } else {
        while (end < json.size() && json[end] != ',' && json[end] != '\n' && json[end] != '}') ++end;
    }
    return json.substr(begin, end - begin);
}

double jsonNumber(const std::string& json, const std::string& key) {
    const std::string text = jsonValue(json, key);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    return text.empty() || *end != '\0' ? std::nan("") : value;
}

using testsupport::readFile;

const std::vector<std::string> kQuick = {"--points", "300", "--grid-size", "120", "--threads", "2"};

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The 16 numbers of the first "transform" at or after `from` in a report.
std::vector<double> jsonTransform(const std::string& json, size_t from = 0) {
    const size_t at = json.find("\"transform\": [", from);
    if (at == std::string::npos) return {};
    std::string rows = json.substr(at + 14, json.find("]]", at) - at - 14);
    for (char& c : rows) {
        if (c == '[' || c == ']' || c == ',') c = ' ';
    }
    std::vector<double> values;
    std::istringstream in(rows);
    for (double v; in >> v;) values.push_back(v);
    return values;
}

std::vector<double> numbersOf(const std::string& text) {
    std::vector<double> values;
    std::istringstream in(text);
    for (double v; in >> v;) values.push_back(v);
    return values;
}

void expectSameTransform(const std::vector<double>& a, const std::vector<double>& b) {
    ASSERT_EQ(16u, a.size());
    ASSERT_EQ(16u, b.size());
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_NEAR(a[i], b[i], 1e-9 * std::max(1.0, std::abs(b[i]))) << i;
    }
}

double rotationErrorDegrees(const std::vector<double>& t, const Problem& p) {
    synthetic::Matrix3 rotation{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) rotation[r][c] = t[static_cast<size_t>(4 * r + c)];
    }
    return synthetic::rotationAngleDegrees(rotation, p.truth.rotation);
}

// ---------------------------------------------------------------------------
// 1. Every input format, the same problem

// Unit-sized, near the origin, turned by about 85 degrees about a skew axis.
const Problem& formatProblem() {
    static const Problem p =
        problem(6000, 1500, 1.0, pose({0.0, 0.0, 0.0}, {0.25, -0.1, 0.05}), pose({0.6, -0.9, 1.2}, {0.4, -0.3, 0.2}));
    return p;
}

Outcome alignInFormat(const Folder& folder, const Format& f, const std::vector<std::string>& options) {
    const std::string model = std::string("model.") + f.extension;
    const std::string data = std::string("data.") + f.extension;
    folder.write(model, f.write(formatProblem().model));
    folder.write(data, f.write(formatProblem().data));
    return run(folder, plus({model, data}, options));
}

// The transform the program prints for the text files with the quick
// options, run once and kept as the reference for the others.
const Outcome& referenceRun() {
    static const Outcome reference = [] {
        Folder folder;
        return alignInFormat(folder, format("Text"), kQuick);
    }();
    return reference;
}

class AlignEveryFormat : public testing::TestWithParam<Format> {};

TEST_P(AlignEveryFormat, GivesTheSameRightPose) {
    const Outcome& reference = referenceRun();
    ASSERT_EQ(0, reference.status) << show(reference);
    Folder folder;
    const Outcome o = alignInFormat(folder, GetParam(), kQuick);
    ASSERT_EQ(0, o.status) << show(o);
    expectRight(o.out, formatProblem());
    // The same numbers in, the same bytes out: any difference is the reader's.
    EXPECT_EQ(reference.out, o.out);
}

INSTANTIATE_TEST_SUITE_P(Formats, AlignEveryFormat, testing::ValuesIn(formats()),
                         [](const testing::TestParamInfo<Format>& info) { return std::string(info.param.name); });

// 10. The same inputs give the same bytes, at any thread count.
TEST(AlignDeterminism, OneThreadGivesTheSameTransformAsTwo) {
    const Outcome& reference = referenceRun();
    ASSERT_EQ(0, reference.status) << show(reference);
    Folder folder;
    const Outcome o =
        alignInFormat(folder, format("Text"), {"--points", "300", "--grid-size", "120", "--threads", "1"});
    ASSERT_EQ(0, o.status) << show(o);
    EXPECT_EQ(reference.out, o.out);
}

// A mesh model and a mesh data file, each sampled over its area: the data is
// the model's mesh moved, and may be written back moved as a mesh.
TEST(AlignMesh, ObjModelAndStlDataGiveTheRightPoseAndAMovedMesh) {
    const Pose modelPose = pose({0, 0, 0}, {0, 0, 0});
    const Pose dataPose = pose({-1.1, 0.4, 0.7}, {1.5, 0.5, -0.8});
    Problem p;
    const Mesh model = surfaceMesh(1.0, modelPose);
    const Mesh data = surfaceMesh(1.0, dataPose);
    p.model = model.vertices;
    p.data = data.vertices;
    p.truth = compose(modelPose, synthetic::inverse(dataPose));
    Folder folder;
    folder.write("model.obj", objText(model));
    folder.write("data.stl", binaryStl(data));
    const Outcome o =
        run(folder, plus({"model.obj", "data.stl", "--mesh-points", "8000", "--moved", "moved.stl"}, kQuick));
    ASSERT_EQ(0, o.status) << show(o);
    expectRight(o.out, p);
    const cloudreg::scanio::Scan moved = cloudreg::scanio::readScan(folder.path("moved.stl"));
    EXPECT_TRUE(moved.isMesh());
}

// ---------------------------------------------------------------------------
// 2. Millimetres, far from the origin and from each other, turned by 170 degrees

TEST(AlignUnits, MillimetreScansFarApartTurnedBy170Degrees) {
    // A part about 200 mm long; the axis of the turn is skew and unit length.
    const double angle = 170.0 * 3.14159265358979323846 / 180.0;
    const Vec axis = {0.3, 0.8, -0.5};
    const double n = distance(axis, {0, 0, 0});
    const Problem p =
        problem(8000, 1500, 100.0, pose({0.2, -0.1, 0.3}, {420.0, -260.0, 310.0}),
                pose({angle * axis[0] / n, angle * axis[1] / n, angle * axis[2] / n}, {-350.0, 480.0, 150.0}));
    Folder folder;
    folder.write("model.ply", format("BinaryPly").write(p.model));
    folder.write("data.ply", format("BinaryPly").write(p.data));
    const Outcome o = run(folder, {"model.ply", "data.ply", "--points", "300", "--grid-size", "120", "--threads", "2"});
    ASSERT_EQ(0, o.status) << show(o);
    expectRight(o.out, p);
}

// Data in millimetres against a model in metres: the program names the
// likely units and the option; with the option the transform maps the data
// file's own millimetres onto the model, and the moved data lie on it.
TEST(AlignUnits, MillimetreDataAgainstAMetreModelAreNamedAndScaled) {
    const Problem metres =
        problem(6000, 1500, 1.0, pose({0, 0, 0}, {0.2, 0.1, -0.3}), pose({0.4, -0.7, 0.9}, {1.5, -0.5, 0.8}));
    Cloud millimetres;
    for (const Vec& q : metres.data) millimetres.push_back({1000.0 * q[0], 1000.0 * q[1], 1000.0 * q[2]});
    Folder folder;
    folder.write("model.ply", format("BinaryPly").write(metres.model));
    folder.write("data.ply", format("BinaryPly").write(millimetres));
    const Outcome unscaled = run(folder, plus({"model.ply", "data.ply", "--time-limit", "2"}, kQuick));
    EXPECT_NE(std::string::npos,
              unscaled.err.find("times the model's size: if the data are in millimetres and the model in metres, "
                                "give --data-scale 0.001"))
        << show(unscaled);

    const Outcome o = run(folder, plus({"model.ply", "data.ply", "--data-scale", "0.001", "--moved", "moved.ply",
                                        "--json", "report.json"},
                                       kQuick));
    ASSERT_EQ(0, o.status) << show(o);
    EXPECT_EQ(std::string::npos, o.err.find("warning")) << o.err;
    const std::vector<double> t = numbersOf(o.out);
    ASSERT_EQ(16u, t.size()) << o.out;
    std::vector<double> rotation = t;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) rotation[static_cast<size_t>(4 * r + c)] *= 1000.0;
    }
    EXPECT_LT(rotationErrorDegrees(rotation, metres), 0.5) << o.out;
    EXPECT_EQ(0.001, jsonNumber(folder.read("report.json"), "data_scale"));
    // Every tenth moved point lies on the model, as the metre data moved by
    // the truth do.
    const cloudreg::scanio::Scan moved = cloudreg::scanio::readScan(folder.path("moved.ply"));
    ASSERT_EQ(millimetres.size(), moved.count());
    for (size_t i = 0; i < moved.count(); i += 10) {
        const Vec at{moved.xyz()[3 * i], moved.xyz()[3 * i + 1], moved.xyz()[3 * i + 2]};
        EXPECT_LT(distance(at, apply(metres.truth, metres.data[i])), 0.01) << i;
    }
}

// What leaves an answer in doubt is said on standard error and listed in the
// report's "warnings": data on a line, cells coarser than the tolerance, a
// model sparser than the data, a fit of many cells (a model that is a small
// patch of the data's object).
struct Doubt {
    const char* name;
    std::function<void(Problem&)> change;
    std::vector<std::string> options;
    const char* warning;
};

std::ostream& operator<<(std::ostream& out, const Doubt& c) { return out << c.name; }

class AlignWarns : public testing::TestWithParam<Doubt> {};

TEST_P(AlignWarns, OnStandardErrorAndInTheReport) {
    const Doubt& c = GetParam();
    Problem p = formatProblem();
    c.change(p);
    Folder folder;
    folder.write("model.ply", format("BinaryPly").write(p.model));
    folder.write("data.ply", format("BinaryPly").write(p.data));
    const Outcome o =
        run(folder,
            plus(plus({"model.ply", "data.ply", "--json", "report.json", "--time-limit", "1"}, kQuick), c.options));
    ASSERT_TRUE(o.status == 0 || o.status == 3 || o.status == 4) << show(o);
    EXPECT_NE(std::string::npos, o.err.find(std::string("cloudreg-align: warning: ") + c.warning)) << show(o);
    const std::string json = folder.read("report.json");
    const size_t list = json.find("\"warnings\": [");
    ASSERT_NE(std::string::npos, list) << json;
    EXPECT_NE(std::string::npos, json.find(c.warning, list)) << json;
}

INSTANTIATE_TEST_SUITE_P(
    Doubts, AlignWarns,
    testing::Values(Doubt{"DataOnALine",
                          [](Problem& p) {
                              for (size_t i = 0; i < p.data.size(); ++i) {
                                  const double t = static_cast<double>(i) / static_cast<double>(p.data.size());
                                  p.data[i] = {t, 2.0 * t - 0.5, 0.25 - t};
                              }
                          },
                          {},
                          "the data's points lie on a line"},
                    Doubt{"CellsCoarserThanTheTolerance", [](Problem&) {}, {"--grid-size", "34"}, "the grid's cells"},
                    Doubt{"ModelSparserThanTheData",
                          [](Problem& p) { p.model.resize(100); },
                          {},
                          "the model has 100 points, fewer than the 270 data points that count"},
                    Doubt{"ModelAPatchOfTheData",
                          [](Problem& p) {
                              Cloud patch;
                              for (const Vec& q : p.model) {
                                  if (q[0] > 0.45) patch.push_back(q);
                              }
                              p.model = patch;
                          },
                          {"--grid-size", "240"},
                          "the fit's RMS error"}),
    [](const testing::TestParamInfo<Doubt>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// 3. Half of the surface with outliers, told the overlap

// The data: the upper side of the surface, as a scanner above it sees it
// (where the big lobe and a knob make it unlike any other part), and one
// point in 20 an outlier. The model covers 95% of the data, and --overlap is
// that fraction of the data (not of the model), so 0.9 leaves room for the
// outliers and a margin.
TEST(AlignPartial, HalfTheSurfaceWithOutliersTakesTheOverlap) {
    const Pose modelPose = pose({0, 0, 0}, {0, 0, 0});
    const Pose dataPose = pose({0.3, 1.4, -0.6}, {0.8, 0.2, -0.5});
    Problem p;
    p.model = surface(8000, 303, 1.0, modelPose);
    std::vector<cloudreg::Point3> half;
    for (const cloudreg::Point3& q : synthetic::sampleSurface(3000, 404)) {
        if (q.z > 0.0) half.push_back(q);
    }
    synthetic::replaceWithOutliers(half, static_cast<int>(half.size() / 20), -1.2, 1.2, 505);
    for (const cloudreg::Point3& q : half) {
        Vec v = apply(dataPose, {q.x, q.y, q.z});
        for (double& c : v) c = quantised(c);
        p.data.push_back(v);
    }
    p.truth = compose(modelPose, synthetic::inverse(dataPose));
    Folder folder;
    folder.write("model.pcd", format("BinaryPcd").write(p.model));
    folder.write("data.xyz", format("Xyz").write(p.data));
    const Outcome o = run(folder, plus({"model.pcd", "data.xyz", "--overlap", "0.9", "--json", "report.json"}, kQuick));
    ASSERT_EQ(0, o.status) << show(o);
    // Judged at the centroid of the half cloud, outliers and all: where the
    // truth puts it.
    expectRight(o.out, p);
    const std::string json = folder.read("report.json");
    // As a user would write it, not as single precision holds it.
    EXPECT_EQ("0.1", jsonValue(json, "trim")) << json;
    EXPECT_EQ(270, jsonNumber(json, "inlier_count")) << json;
}

// ---------------------------------------------------------------------------
// 4, 5, 6. A small turn, searched within 20 degrees, with every output asked for

struct SmallTurnRun {
    Problem problem;
    Outcome outcome;
    std::string json;
    std::unique_ptr<Folder> files;
};

// Turned by about 10 degrees and far off: the data before moving lies well
// away from the model, so moved data on the model shows the move was made.
const SmallTurnRun& smallTurn() {
    static const SmallTurnRun result = [] {
        SmallTurnRun made;
        SmallTurnRun* const r = &made;
        r->problem = problem(6000, 1200, 1.0, pose({0, 0, 0}, {0, 0, 0}), pose({0.1, -0.12, 0.08}, {3.0, -2.0, 1.0}));
        r->files = std::make_unique<Folder>();
        r->files->write("model.txt", format("Text").write(r->problem.model));
        r->files->write("data.ply", format("AsciiPly").write(r->problem.data));
        r->outcome = run(*r->files, plus({"model.txt", "data.ply", "--max-angle", "20", "--json", "report.json",
                                          "--moved", "moved.ply", "--picture", "picture.png"},
                                         kQuick));
        r->json = r->files->read("report.json");
        return made;
    }();
    return result;
}

TEST(AlignSmallTurn, MaxAngleFindsTheRightPoseAndReportsTheLimit) {
    const SmallTurnRun& r = smallTurn();
    ASSERT_EQ(0, r.outcome.status) << show(r.outcome);
    expectRight(r.outcome.out, r.problem);
    EXPECT_EQ(20.0, jsonNumber(r.json, "max_angle_degrees")) << r.json;
    // and the engine was given that cube: 40 degrees wide about each axis.
    EXPECT_NEAR(40.0 * 3.14159265358979323846 / 180.0, jsonNumber(r.json, "rotWidth"), 1e-6) << r.json;
    EXPECT_EQ("false", jsonValue(r.json, "stopped_early")) << r.json;
}

// The transform printed is the refinement's (printed with 12 digits); the
// report keeps the proven pose at its top, and the refinement took it closer
// to the truth than the grid's resolution lets the proven pose come.
TEST(AlignSmallTurn, PrintsTheRefinedPoseAndReportsTheProvenOneBesideIt) {
    const SmallTurnRun& r = smallTurn();
    ASSERT_EQ(0, r.outcome.status) << show(r.outcome);
    const size_t block = r.json.find("\"refinement\": {");
    ASSERT_NE(std::string::npos, block) << r.json;
    const std::string refinement = r.json.substr(block);
    EXPECT_EQ("true", jsonValue(refinement, "accepted")) << refinement;
    const std::vector<double> refined = jsonTransform(r.json, block);
    expectSameTransform(numbersOf(r.outcome.out), refined);
    const std::vector<double> proven = jsonTransform(r.json);
    EXPECT_LT(rotationErrorDegrees(refined, r.problem), 0.1);
    EXPECT_LE(rotationErrorDegrees(refined, r.problem), rotationErrorDegrees(proven, r.problem));
    EXPECT_GT(jsonNumber(refinement, "fitness"), 0.95) << refinement;
    EXPECT_EQ(1200, jsonNumber(refinement, "points")) << refinement;
    EXPECT_LT(jsonNumber(refinement, "moved_deg"), 10.0) << refinement;
    EXPECT_NE(std::string::npos, r.outcome.err.find("; refined on 1200 points: RMS error ")) << r.outcome.err;

    // Without it, the proven pose is printed and the report says none ran.
    const Outcome off =
        run(*r.files,
            plus({"model.txt", "data.ply", "--max-angle", "20", "--no-refine", "--json", "unrefined.json"}, kQuick));
    ASSERT_EQ(0, off.status) << show(off);
    const std::string json = r.files->read("unrefined.json");
    EXPECT_EQ("null", jsonValue(json, "refinement")) << json;
    expectSameTransform(numbersOf(off.out), jsonTransform(json));
    expectSameTransform(proven, jsonTransform(json));
}

TEST(AlignSmallTurn, MovedDataLieOnTheModelWithinTheReportedError) {
    const SmallTurnRun& r = smallTurn();
    ASSERT_EQ(0, r.outcome.status) << show(r.outcome);
    const double rms = jsonNumber(r.json, "rms_error");
    ASSERT_TRUE(std::isfinite(rms)) << r.json;
    const cloudreg::scanio::Scan moved = cloudreg::scanio::readScan(r.files->path("moved.ply"));
    ASSERT_EQ(r.problem.data.size(), moved.count());
    // Mean distance to the nearest model point, by brute force over every
    // tenth moved point, and the same before the move as a check of the check.
    const auto meanNearest = [&](const std::function<Vec(size_t)>& point) {
        double total = 0.0;
        size_t counted = 0;
        for (size_t i = 0; i < moved.count(); i += 10, ++counted) {
            double nearest = INFINITY;
            for (const Vec& m : r.problem.model) nearest = std::min(nearest, distance(point(i), m));
            total += nearest;
        }
        return total / static_cast<double>(counted);
    };
    const double after = meanNearest([&](size_t i) {
        return Vec{moved.xyz()[3 * i], moved.xyz()[3 * i + 1], moved.xyz()[3 * i + 2]};
    });
    const double before = meanNearest([&](size_t i) { return r.problem.data[i]; });
    EXPECT_LE(after, 2.0 * rms + 1e-3 * sizeOf(r.problem.model)) << "rms " << rms;
    EXPECT_GT(before, 0.5 * sizeOf(r.problem.model));
}

// --strict: the exact block, in file units. Every per-point exact distance
// lies within the margin of the grid's, so the two RMS errors do too (a
// wrong scale in either would break that), and the bound stays below.
TEST(AlignSmallTurn, StrictReportsTheExactErrorWithinTheMarginOfTheGrids) {
    const SmallTurnRun& turn = smallTurn();
    const Outcome o =
        run(*turn.files,
            plus({"model.txt", "data.ply", "--max-angle", "20", "--strict", "--json", "strict.json"}, kQuick));
    ASSERT_EQ(0, o.status) << show(o);
    expectRight(o.out, turn.problem);
    const std::string json = turn.files->read("strict.json");
    const size_t block = json.find("\"exact\": {");
    ASSERT_NE(std::string::npos, block) << json;
    const std::string exact = json.substr(block);
    const double margin = jsonNumber(exact, "margin");
    const double exactRms = jsonNumber(exact, "rms_error");
    EXPECT_GT(margin, 0.0) << exact;
    EXPECT_NEAR(jsonNumber(json, "rms_error"), exactRms, margin) << json;
    EXPECT_LE(jsonNumber(exact, "lower_bound"), jsonNumber(exact, "mean_squared_error")) << exact;
    EXPECT_EQ("true", jsonValue(json, "strict")) << json;
    EXPECT_EQ("true", jsonValue(json, "honest_bounds")) << json;
    EXPECT_EQ("\"the exact distances to the model points kept, and the grid's\"", jsonValue(json, "proof_covers"));
    EXPECT_NE(std::string::npos, o.err.find("exact distances: RMS error")) << o.err;
}

TEST(AlignSmallTurn, PictureIsAPngWithBothClouds) {
    const SmallTurnRun& r = smallTurn();
    ASSERT_EQ(0, r.outcome.status) << show(r.outcome);
    open3d::geometry::Image image;
    ASSERT_TRUE(open3d::io::ReadImage(r.files->path("picture.png"), image));
    EXPECT_EQ(1200, image.width_);
    EXPECT_EQ(800, image.height_);
    ASSERT_EQ(1, image.bytes_per_channel_);
    ASSERT_GE(image.num_of_channels_, 3);
    // The clouds are shaded by depth, so a pixel counts by its hue: the blue
    // of the model, (46, 104, 170) at full strength, or the data's orange,
    // (234, 118, 20); the white ground and the grey frames and words are
    // neither.
    const auto modelHue = [](const uint8_t* p) { return p[2] - p[0] >= 60 && p[2] - p[1] >= 20; };
    const auto dataHue = [](const uint8_t* p) { return p[0] - p[2] >= 120 && p[0] - p[1] >= 60; };
    // Counted in the upper half (before) and the lower half (after) apart.
    int model[2] = {0, 0}, data[2] = {0, 0};
    for (int i = 0; i < image.width_ * image.height_; ++i) {
        const uint8_t* pixel = image.data_.data() + static_cast<size_t>(i) * image.num_of_channels_;
        const int half = i / image.width_ < image.height_ / 2 ? 0 : 1;
        model[half] += modelHue(pixel) ? 1 : 0;
        data[half] += dataHue(pixel) ? 1 : 0;
    }
    // Thousands of pixels of each in each half: clouds drawn, not a stray
    // pixel or the legend.
    for (int half = 0; half < 2; ++half) {
        EXPECT_GE(model[half], 3000) << half;
        EXPECT_GE(data[half], 1000) << half;
    }
}

// ---------------------------------------------------------------------------
// The separation: a symmetric shape is flagged, in every output

// `count` points on the faces of a box with three different sides, spread by
// area, placed by `where`: its half turns about its axes map it onto itself.
Cloud boxSurface(int count, uint32_t seed, const Pose& where) {
    const Vec half = {0.6, 0.4, 0.25};
    const double areas[3] = {half[1] * half[2], half[0] * half[2], half[0] * half[1]};
    const double total = areas[0] + areas[1] + areas[2];
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Cloud cloud;
    for (int i = 0; i < count; ++i) {
        const double pick = unit(random) * total;
        const int axis = pick < areas[0] ? 0 : pick < areas[0] + areas[1] ? 1 : 2;
        Vec p;
        for (int k = 0; k < 3; ++k) p[k] = (2.0 * unit(random) - 1.0) * half[k];
        p[axis] = unit(random) < 0.5 ? -half[axis] : half[axis];
        Vec q = apply(where, {p[0], p[1], p[2]});
        for (double& v : q) v = quantised(v);
        cloud.push_back(q);
    }
    return cloud;
}

TEST(AlignSeparation, ABoxIsAmbiguousWithItsHalfTurnNamedEverywhere) {
    Folder folder;
    folder.write("model.ply", format("BinaryPly").write(boxSurface(6000, 5, pose({0, 0, 0}, {0, 0, 0}))));
    folder.write("data.ply", format("BinaryPly").write(boxSurface(800, 6, pose({0.4, -0.9, 0.3}, {1.5, -2.0, 0.5}))));
    // A tolerance that lets the search end soon: a box's four equal fits
    // otherwise keep it splitting near each of them for seconds.
    const std::vector<std::string> options = {"--points",  "400", "--grid-size", "120",
                                              "--threads", "2",   "--tolerance", "0.001"};
    const Outcome o =
        run(folder, plus({"model.ply", "data.ply", "--json", "report.json", "--picture", "picture.png"}, options));
    ASSERT_EQ(4, o.status) << show(o);
    EXPECT_NE(std::string::npos, o.err.find("AMBIGUOUS: another pose ")) << o.err;
    const std::string json = readFile(folder.path("report.json"));
    EXPECT_EQ("true", jsonValue(json, "ambiguous"));
    EXPECT_NEAR(180.0, jsonNumber(json, "rotation_angle_deg"), 5.0);
    open3d::geometry::Image image;
    ASSERT_TRUE(open3d::io::ReadImage(folder.path("picture.png"), image));
    EXPECT_EQ(1200, image.height_);  // a third row: the data under the runner-up
    // The same run without the separation says nothing of the kind.
    const Outcome off = run(folder, plus({"model.ply", "data.ply", "--no-separation", "--json", "off.json"}, options));
    ASSERT_EQ(0, off.status) << show(off);
    EXPECT_EQ("null", jsonValue(readFile(folder.path("off.json")), "separation"));
}

// ---------------------------------------------------------------------------
// 7, 8. Stopping early: a time limit, one Ctrl-C, two

// A tolerance no search of this problem reaches soon, so that only the limit
// or the user ends it. Not smaller: the limit and Ctrl-C are looked at between
// rotation cubes, and one cube's translation search with a far smaller
// tolerance can run on for minutes on its own.
// The trim given: one chosen from the data counts only the points that fit,
// whose error may then read 0 at once.
const std::vector<std::string> kEndless = {"--tolerance", "1e-6", "--trim", "0.1", "--threads", "2"};

void expectStoppedEarly(const Outcome& o, const std::string& json, const char* why) {
    EXPECT_EQ("true", jsonValue(json, "stopped_early")) << json;
    EXPECT_EQ(std::string("\"") + why + "\"", jsonValue(json, "stopped_by")) << json;
    EXPECT_LE(jsonNumber(json, "lower_bound"), jsonNumber(json, "mean_squared_error")) << json;
    EXPECT_TRUE(parseTransform(o.out)) << show(o);
    EXPECT_NE(std::string::npos, o.err.find("STOPPED EARLY")) << show(o);
}

TEST(AlignStop, TimeLimitStopsWithTheBestPoseAndItsBound) {
    Folder folder;
    const Outcome o = alignInFormat(folder, format("BinaryPly"),
                                    plus(kEndless, {"--points", "300", "--grid-size", "120", "--time-limit", "0.2",
                                                    "--json", "report.json"}));
    ASSERT_EQ(3, o.status) << show(o);
    expectStoppedEarly(o, folder.read("report.json"), "time limit");
}

// A search limit stops the search alone and then skips the separation, with
// or without a time limit (whose three quarters would come much later).
TEST(AlignStop, SearchTimeLimitStopsTheSearchAndSkipsTheSeparation) {
    for (const std::vector<std::string>& limits :
         {std::vector<std::string>{"--search-time-limit", "0.2"},
          std::vector<std::string>{"--search-time-limit=0.2", "--time-limit", "600"}}) {
        Folder folder;
        const Outcome o =
            alignInFormat(folder, format("BinaryPly"),
                          plus(plus(kEndless, {"--points", "300", "--grid-size", "120", "--json", "report.json"}),
                               limits));
        ASSERT_EQ(3, o.status) << show(o);
        const std::string json = folder.read("report.json");
        expectStoppedEarly(o, json, "time limit");
        EXPECT_EQ("null", jsonValue(json, "separation")) << json;
        EXPECT_EQ(0.2, jsonNumber(json, "search_time_limit")) << json;
        if (limits.size() == 2) {
            EXPECT_EQ("null", jsonValue(json, "time_limit")) << json;
        } else {
            EXPECT_EQ(600.0, jsonNumber(json, "time_limit")) << json;
        }
    }
}

// A log, not a terminal: --progress writes whole lines, the first as the
// search begins and then every 5 seconds, and none of the terminal's redrawing.
TEST(AlignStop, ProgressLinesForALog) {
    Folder folder;
    const Outcome o =
        alignInFormat(folder, format("BinaryPly"),
                      plus(kEndless, {"--points", "300", "--grid-size", "120", "--time-limit", "2", "--progress"}));
    ASSERT_EQ(3, o.status) << show(o);
    EXPECT_NE(std::string::npos, o.err.find(" rotation cubes, error ")) << show(o);
    EXPECT_EQ(std::string::npos, o.err.find('\r')) << show(o);
}

// Starts the endless problem and waits until its settings are on standard
// error: by then the program answers Ctrl-C itself.
std::unique_ptr<Program> startEndless(const Folder& folder, const std::vector<std::string>& options) {
    folder.write("model.ply", format("BinaryPly").write(formatProblem().model));
    folder.write("data.ply", format("BinaryPly").write(formatProblem().data));
    auto program = std::make_unique<Program>(
        folder,
        plus(plus({"model.ply", "data.ply", "--json", "report.json", "--output", "transform.txt"}, kEndless), options));
    EXPECT_TRUE(program->waitForError("cloudreg-align: rotations", 120.0));
    return program;
}

TEST(AlignStop, OneCtrlCStopsSoonWithOutputsWritten) {
    Folder folder;
    std::unique_ptr<Program> program = startEndless(folder, {"--points", "1000", "--grid-size", "100"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    program->signal(SIGINT);
    const Outcome o = program->finish(5.0);
    ASSERT_EQ(3, o.status) << show(o);
    const Outcome withTransform = [&] {
        Outcome copy = o;
        copy.out = folder.read("transform.txt");
        return copy;
    }();
    EXPECT_EQ("", o.out);
    expectStoppedEarly(withTransform, folder.read("report.json"), "interrupted");
    EXPECT_EQ((std::vector<std::string>{"data.ply", "model.ply", "report.json", "transform.txt"}), folder.names());
}

// True once the process has taken the signal `number` it was sent: it is no
// longer pending for the process or any of its threads.
bool delivered(pid_t pid, int number) {
    const unsigned long long bit = 1ull << (number - 1);
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    std::error_code failure;
    for (const auto& task : std::filesystem::directory_iterator(base, failure)) {
        std::istringstream status(readFile(task.path().string() + "/status"));
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
                if (std::strtoull(line.c_str() + 7, nullptr, 16) & bit) return false;
            }
        }
    }
    return true;
}

TEST(AlignStop, SecondCtrlCEndsAtOnceWritingNothing) {
    Folder folder;
    // The default grid takes a while to build, and nothing in the build looks
    // at the first Ctrl-C: the second one comes while the program still works.
    std::unique_ptr<Program> program = startEndless(folder, {"--points", "1000"});
    program->signal(SIGINT);
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(5);
    while (!delivered(program->pid(), SIGINT) && Clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    program->signal(SIGINT);
    const Outcome o = program->finish(5.0);
    ASSERT_EQ(130, o.status) << show(o);
    EXPECT_EQ("", o.out);
    EXPECT_EQ((std::vector<std::string>{"data.ply", "model.ply"}), folder.names());
}

// ---------------------------------------------------------------------------
// Outputs that are not plain new files, and what they hold

// A pipe as the report is written into, not replaced; a link has the file it
// names replaced; a name as long as a folder allows is written (its
// temporary name fits too); a name that is not UTF-8 leaves the report valid
// UTF-8; the moved text scan holds the doubles of the moved points.
TEST(AlignOutputs, PipesLinksLongNamesAndOddBytesAreWrittenAsAsked) {
    const SmallTurnRun& turn = smallTurn();
    Folder folder;
    const std::string data = "data-\xff.ply";
    folder.write("model.txt", format("Text").write(turn.problem.model));
    folder.write(data, format("AsciiPly").write(turn.problem.data));
    ASSERT_EQ(0, ::mkfifo(folder.path("report.json").c_str(), 0644));
    std::filesystem::create_directory(folder.path("real"));
    folder.write("real/transform.txt", "an earlier transform\n");
    std::filesystem::create_symlink("real/transform.txt", folder.path("transform.txt"));
    const std::string moved = std::string(251, 'm') + ".txt";

    // Read as the program writes, so that no pipe buffer bounds the report.
    const int pipe = ::open(folder.path("report.json").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(pipe, 0);
    std::string report;
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(pipe, buffer, sizeof buffer);
            if (n > 0) {
                report.append(buffer, static_cast<size_t>(n));
            } else if (ended.load() && n <= 0) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    });
    const Outcome o = run(folder, plus({"model.txt", data, "--max-angle", "20", "--json", "report.json", "--output",
                                        "transform.txt", "--moved", moved},
                                       kQuick));
    ended.store(true);
    reader.join();
    ::close(pipe);
    ASSERT_EQ(0, o.status) << show(o);

    struct stat status {};
    ASSERT_EQ(0, ::lstat(folder.path("report.json").c_str(), &status));
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_NE(std::string::npos, report.find("\"data\": \"data-\\ufffd.ply\"")) << report;
    EXPECT_EQ(std::string::npos, report.find('\xff'));
    ASSERT_EQ(0, ::lstat(folder.path("transform.txt").c_str(), &status));
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    const std::optional<Transform> transform = parseTransform(folder.read("real/transform.txt"));
    ASSERT_TRUE(transform) << folder.read("real/transform.txt");
    EXPECT_EQ((std::vector<std::string>{data, moved, "model.txt", "real", "report.json", "transform.txt"}),
              folder.names());

    // Each moved point is the refined transform (17 digits in the report)
    // applied to the data point, to the last digits of a double.
    const std::vector<double> refined = jsonTransform(report, report.find("\"refinement\": {"));
    ASSERT_EQ(16u, refined.size()) << report;
    const std::vector<double> values = numbersOf(folder.read(moved));
    ASSERT_EQ(1 + 3 * turn.problem.data.size(), values.size());
    double worst = 0.0;
    for (size_t i = 0; i < turn.problem.data.size(); ++i) {
        const Vec& p = turn.problem.data[i];
        for (size_t r = 0; r < 3; ++r) {
            const double expected = refined[4 * r] * p[0] + refined[4 * r + 1] * p[1] + refined[4 * r + 2] * p[2] +
                                    refined[4 * r + 3];
            worst = std::max(worst, std::abs(values[1 + 3 * i + r] - expected) / (1.0 + std::abs(expected)));
        }
    }
    EXPECT_LT(worst, 1e-12);
}

// A transform that does not reach standard output is a failed run: closed,
// its reader gone (with SIGPIPE ignored, as a caller may have it), or full.
TEST(AlignOutputs, AStandardOutputThatTakesNothingFailsTheRun) {
    const SmallTurnRun& turn = smallTurn();
    struct Case {
        const char* name;
        std::function<void()> inChild;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"closed", [] { ::close(STDOUT_FILENO); }, "standard output is closed"},
        {"reader gone",
         [] {
             int ends[2];
             if (::pipe(ends) != 0) ::_exit(126);
             ::close(ends[0]);
             ::dup2(ends[1], STDOUT_FILENO);
             ::signal(SIGPIPE, SIG_IGN);
         },
         "Broken pipe"},
        {"full",
         [] {
             const int full = ::open("/dev/full", O_WRONLY);
             if (full >= 0) ::dup2(full, STDOUT_FILENO);
         },
         "No space left on device"},
    };
    for (const Case& c : cases) {
        if (std::string(c.name) == "full" && !std::filesystem::exists("/dev/full")) continue;
        Program program(*turn.files, plus({"model.txt", "data.ply", "--max-angle", "20"}, kQuick), c.inChild);
        const Outcome o = program.finish(240.0);
        EXPECT_EQ(1, o.status) << c.name << "\n" << show(o);
        const std::vector<std::string> lines = linesOf(o.err);
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_NE(std::string::npos, lines.back().find(c.reason)) << c.name << "\n" << show(o);
    }
}

// SIGTERM while the grid cache is written removes its temporary: the handler
// that ends the run knows every temporary file, the cache's too. Should the
// save end before a look at the folder sees its temporary, the run is ended
// all the same and must leave none.
TEST(AlignStop, TerminationDuringTheGridCacheWriteLeavesNoTemporary) {
    Folder folder;
    std::unique_ptr<Program> program = startEndless(folder, {"--points", "1000", "--grid-cache", "grid.bin"});
    const auto temporaryThere = [&] {
        for (const std::string& name : folder.names()) {
            if (name.find("grid.bin.tmp-") == 0) return true;
        }
        return false;
    };
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(60);
    while (!temporaryThere() && !folder.exists("grid.bin") && Clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    program->signal(SIGTERM);
    const Outcome o = program->finish(10.0);
    EXPECT_EQ(SIGTERM, o.signal) << show(o);
    for (const std::string& name : folder.names()) {
        EXPECT_EQ(std::string::npos, name.find(".tmp-")) << name;
        EXPECT_EQ(std::string::npos, name.find(".cloudreg-align-")) << name;
    }
}

// A file-size limit makes a write fail, reported like a full disk, with no
// output written and no temporary left; and a later run removes the
// temporaries of its outputs that a killed run left, and nothing else.
TEST(AlignOutputs, AFileSizeLimitFailsTheWriteAndKilledRunsTemporariesAreSwept) {
    const SmallTurnRun& turn = smallTurn();
    Folder folder;
    folder.write("model.txt", format("Text").write(turn.problem.model));
    folder.write("data.ply", format("AsciiPly").write(turn.problem.data));
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int raw = 0;
    ::waitpid(child, &raw, 0);
    const std::string killed = ".cloudreg-align-" + std::to_string(child) + "-moved.pcd";
    const std::string others = ".cloudreg-align-" + std::to_string(child) + "-notes.ply";
    const std::string running = ".cloudreg-align-" + std::to_string(::getpid()) + "-moved.pcd";
    for (const std::string& name : {killed, others, running}) folder.write(name, "half a scan");

    // The report through the program's own writer; the binary PCD through
    // one that does not say when a write fails (its PLY writer neither, but
    // that one leaks its state then, which the sanitizer build would report).
    const std::vector<std::pair<std::string, std::string>> cases = {{"moved.pcd", "incomplete"},
                                                                    {"report.json", "File too large"}};
    for (const auto& [output, reason] : cases) {
        const std::string option = output == "moved.pcd" ? "--moved" : "--json";
        Program limited(folder, plus({"model.txt", "data.ply", "--max-angle", "20", option, output}, kQuick), [] {
            const rlimit small{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &small);
        });
        const Outcome o = limited.finish(240.0);
        EXPECT_EQ(1, o.status) << show(o);
        EXPECT_EQ(0, o.signal) << show(o);
        const std::vector<std::string> lines = linesOf(o.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(std::string::npos, lines.back().find("Unable to write '" + output + "'")) << show(o);
        EXPECT_NE(std::string::npos, lines.back().find(reason)) << show(o);
    }
    std::vector<std::string> left = {others, running, "data.ply", "model.txt"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, folder.names());
}

// ---------------------------------------------------------------------------
// 9. Refused inputs leave the outputs as they were

struct Refused {
    const char* name;
    std::vector<std::string> arguments;  // the four outputs below are added unless given here
    int status;
    const char* named;   // the file or option the line on standard error must name
    const char* reason;  // and words of why
};

const char* const kOutputOptions[] = {"--output", "--json", "--moved", "--picture"};
const char* const kOutputNames[] = {"transform.txt", "report.json", "moved.ply", "picture.png"};

std::ostream& operator<<(std::ostream& out, const Refused& c) { return out << c.name; }

const std::vector<Refused> kRefused = {
    {"MissingModel", {"absent.ply", "data.ply"}, 1, "absent.ply", "no such file"},
    {"UnknownExtension", {"model.ply", "data.scan"}, 1, "data.scan", "unknown extension"},
    {"EmptyFile", {"model.ply", "empty.ply"}, 1, "empty.ply", "empty"},
    {"TruncatedBinaryPly", {"truncated.ply", "data.ply"}, 1, "truncated.ply", "vertex"},
    {"NanInData", {"model.ply", "nan.xyz"}, 1, "nan.xyz", "not a finite number"},
    {"ZeroPoints", {"model.ply", "data.ply", "--points", "0"}, 1, "points", "at least 1"},
    {"NegativeTolerance", {"model.ply", "data.ply", "--tolerance", "-1"}, 1, "tolerance", "above 0"},
    {"OverlapAndTrim", {"model.ply", "data.ply", "--overlap", "0.5", "--trim", "0.1"}, 1, "overlap", "not both"},
    {"UnknownOption", {"model.ply", "data.ply", "--frobnicate", "1"}, 2, "--frobnicate", "unknown option"},
    {"StrictWithAValue", {"model.ply", "data.ply", "--strict=yes"}, 2, "--strict", "no value"},
    {"OneFileOnly", {"model.ply"}, 2, "MODEL and DATA", "1 given"},
    {"PictureNotPng", {"model.ply", "data.ply", "--picture", "picture.jpg"}, 1, "picture.jpg", ".png"},
    {"ReportNotHtml", {"model.ply", "data.ply", "--report", "report.txt"}, 1, "report.txt", ".html"},
    {"OutputIntoMissingFolder",
     {"model.ply", "data.ply", "--json", "missing/report.json"},
     1,
     "missing/report.json",
     "does not exist"},
    {"CloudMovedAsStl", {"model.ply", "data.ply", "--moved", "moved.stl"}, 1, "moved.stl", "point cloud cannot"},
    {"DataPointBeyond1e12", {"model.ply", "far.xyz"}, 1, "far.xyz", "point 0 has a coordinate beyond 1e12"},
    {"ZeroDataScale", {"model.ply", "data.ply", "--data-scale", "0"}, 1, "data-scale", "above 0"},
    {"DataScaleTooLarge", {"model.ply", "data.ply", "--data-scale", "1e13"}, 1, "data-scale", "larger than 1e12"},
    {"NoRefinePoints", {"model.ply", "data.ply", "--refine-points", "0"}, 1, "refine-points", "at least 1"},
    {"ZeroSearchTimeLimit",
     {"model.ply", "data.ply", "--search-time-limit", "0"},
     2,
     "--search-time-limit",
     "above 0 seconds"},
    // Numbers the engine's single precision cannot hold, named as given.
    {"ToleranceBeyondSinglePrecision",
     {"model.ply", "data.ply", "--tolerance", "1e300"},
     1,
     "tolerance = 1e+300",
     "overflows"},
    {"ToleranceBelowWhatSumsResolve",
     {"model.ply", "data.ply", "--tolerance", "1e-30"},
     1,
     "tolerance = 1e-30",
     "finer than"},
    {"TranslationRangeBeyondSinglePrecision",
     {"model.ply", "data.ply", "--translation-range", "1e300"},
     1,
     "translation-range",
     "at most"},
    {"PointsBeyondAWholeNumber",
     {"model.ply", "data.ply", "--points", "100000000000000000000"},
     2,
     "--points",
     "at most 18446744073709551615"},
    {"TooFewModelPoints", {"model.ply", "data.ply", "--model-points", "15"}, 1, "model-points", "at least 16"},
    {"MeshPointsBeyondTheEngine",
     {"model.ply", "data.ply", "--mesh-points", "10000000000000"},
     2,
     "--mesh-points",
     "at most 2147483647"},
    {"GridSizeBeyondTheEngine", {"model.ply", "data.ply", "--grid-size", "100000"}, 1, "grid-size", "32767"},
    {"TrimThatRoundsToOne",
     {"model.ply", "data.ply", "--trim", "0.9999999999"},
     1,
     "trim = 0.9999999999",
     "single precision"},
    {"DataOutlierBeyondTheTranslations", {"model.ply", "outlier.xyz"}, 1, "outlier.xyz", "point 0 (5e+11"},
    {"ModelPointBeyond1e12", {"far.xyz", "data.ply"}, 1, "far.xyz", "point 0 has a coordinate beyond 1e12"},
    // Answers that would mean nothing.
    {"GridTooCoarseToTellTheOrientation", {"model.ply", "data.ply", "--grid-size", "16"}, 1, "grid-size", "too coarse"},
    {"DataOnePointRepeated", {"model.ply", "one.xyz"}, 1, "one.xyz", "coincide"},
    {"DataScaleThatCollapsesTheData", {"model.ply", "data.ply", "--data-scale", "1e-300"}, 1, "data-scale", "coincide"},
    {"ModelOfThreePoints", {"three.xyz", "data.ply"}, 1, "three.xyz", "only 3 distinct points"},
    // An output that is an input would replace it: by name, through a
    // link, as a hard link, as the cache of the command or of its
    // configuration; compared before any scan is read.
    {"OutputIsTheModel",
     {"model.ply", "data.ply", "--output", "model.ply"},
     1,
     "--output 'model.ply'",
     "is the model file"},
    {"JsonIsALinkToTheData",
     {"model.ply", "data.ply", "--json", "link.ply"},
     1,
     "--json 'link.ply'",
     "is the data file 'data.ply'"},
    {"MovedIsAHardLinkOfTheData",
     {"model.ply", "data.ply", "--moved", "hard.ply"},
     1,
     "--moved 'hard.ply'",
     "is the data file"},
    {"PictureIsTheConfig",
     {"model.ply", "data.ply", "--config", "run.png", "--picture", "run.png"},
     1,
     "--picture 'run.png'",
     "is the configuration file"},
    {"GridCacheIsTheData",
     {"model.ply", "data.ply", "--grid-cache", "./data.ply"},
     1,
     "--grid-cache './data.ply'",
     "is the data file"},
    {"ConfigCacheIsTheModel",
     {"model.ply", "data.ply", "--config", "cache.cfg"},
     1,
     "distTransCache in 'cache.cfg'",
     "is the model file"},
    // Two outputs of one file: the second would replace the first.
    {"TwoOutputsOneName",
     {"model.ply", "data.ply", "--output", "same.txt", "--json", "same.txt"},
     1,
     "--json 'same.txt'",
     "are the same file"},
    {"TwoSpellingsOfOneNewName",
     {"model.ply", "data.ply", "--output", "sub/../same.txt", "--json", "./same.txt"},
     1,
     "--json './same.txt'",
     "are the same file"},
    {"ReportAndJsonOneFile",
     {"model.ply", "data.ply", "--json", "page.html", "--report", "page.html"},
     1,
     "--report 'page.html'",
     "are the same file"},
    {"OutputAndGridCacheOneFile",
     {"model.ply", "data.ply", "--json", "grid.bin", "--grid-cache", "grid.bin"},
     1,
     "--grid-cache 'grid.bin'",
     "are the same file"},
    // A cache is read back and renamed over: a pipe would wait, a device
    // be replaced by a file.
    {"GridCacheIsAPipe", {"model.ply", "data.ply", "--grid-cache", "pipe.bin"}, 1, "pipe.bin", "not a regular file"},
    {"GridCacheIsADevice",
     {"model.ply", "data.ply", "--grid-cache", "/dev/zero"},
     1,
     "/dev/zero",
     "not a regular file"},
    {"GridCacheIsAFolder", {"model.ply", "data.ply", "--grid-cache", "sub"}, 1, "--grid-cache 'sub'", "it is a folder"},
    // Inputs that are not regular files may never end, or never open.
    {"ScanIsAPipe", {"model.ply", "pipe.ply"}, 1, "pipe.ply", "not a regular file"},
    {"TextScanIsAPipe", {"pipe.txt", "data.ply"}, 1, "pipe.txt", "not a regular file"},
    {"ScanIsADevice", {"zero.xyz", "data.ply"}, 1, "zero.xyz", "not a regular file"},
    {"ScanIsAFolder", {"model.ply", "sub.ply"}, 1, "sub.ply", "it is a folder"},
    {"EmptyJsonName", {"model.ply", "data.ply", "--json", ""}, 2, "--json", "needs a file name"},
    {"EmptyGridCacheName", {"model.ply", "data.ply", "--grid-cache", ""}, 2, "--grid-cache", "needs a file name"},
    {"MissingConfig",
     {"model.ply", "data.ply", "--config", "nosuch.cfg"},
     1,
     "--config 'nosuch.cfg'",
     "No such file or directory"},
    {"OutputNameTooLong",
     {"model.ply", "data.ply", "--moved", std::string(252, 'm') + ".ply"},
     1,
     "--moved",
     "longer than the 255 bytes"},
};

class AlignRefuses : public testing::TestWithParam<std::tuple<Refused, bool>> {};

TEST_P(AlignRefuses, WithOneLineAndTheOutputsAsTheyWere) {
    const Refused& c = std::get<0>(GetParam());
    const bool outputsExisted = std::get<1>(GetParam());
    Folder folder;
    const Problem& p = formatProblem();
    const Cloud small(p.model.begin(), p.model.begin() + 2000);
    folder.write("model.ply", format("BinaryPly").write(small));
    folder.write("data.ply", format("BinaryPly").write(p.data));
    folder.write("data.scan", format("Xyz").write(p.data));
    folder.write("empty.ply", "");
    const std::string whole = format("BinaryPly").write(small);
    folder.write("truncated.ply", whole.substr(0, whole.size() - 12 * 500 - 5));
    folder.write("nan.xyz", format("Xyz").write(p.data).insert(0, "0.5 nan 0.25\n"));
    folder.write("far.xyz", format("Xyz").write(p.data).insert(0, "0.5 1e30 0.25\n"));
    folder.write("outlier.xyz", format("Xyz").write(p.data).insert(0, "5e11 0 0\n"));
    folder.write("one.xyz", "0.5 0.25 0.125\n0.5 0.25 0.125\n0.5 0.25 0.125\n");
    folder.write("three.xyz", "0 0 0\n1 0 0\n0 1 0\n");
    folder.write("cache.cfg", "distTransCache = model.ply\n");
    folder.write("run.png", "MSEThresh = 0.001\n");
    std::filesystem::create_symlink("data.ply", folder.path("link.ply"));
    std::filesystem::create_hard_link(folder.path("data.ply"), folder.path("hard.ply"));
    std::filesystem::create_symlink("/dev/zero", folder.path("zero.xyz"));
    std::filesystem::create_directory(folder.path("sub"));
    std::filesystem::create_directory(folder.path("sub.ply"));
    for (const char* pipe : {"pipe.ply", "pipe.txt", "pipe.bin"}) {
        ASSERT_EQ(0, ::mkfifo(folder.path(pipe).c_str(), 0644));
    }

    std::vector<std::string> arguments = c.arguments;
    std::vector<std::string> outputs;
    for (size_t k = 0; k < 4; ++k) {
        const auto given = std::find(arguments.begin(), arguments.end(), kOutputOptions[k]);
        if (given == arguments.end()) {
            arguments.insert(arguments.end(), {kOutputOptions[k], kOutputNames[k]});
            outputs.push_back(kOutputNames[k]);
        } else {
            outputs.push_back(*(given + 1));
        }
    }
    const std::vector<std::string> before = folder.names();
    std::map<std::string, std::string> earlier;
    // An output named after a file already there (an input) leaves it as it
    // was: the regular file's bytes, whatever else as its kind.
    std::map<std::string, std::filesystem::file_type> kinds;
    for (const std::string& name : outputs) {
        std::error_code unknown;
        const std::filesystem::file_status status = std::filesystem::symlink_status(folder.path(name), unknown);
        if (name.empty() || !std::filesystem::exists(status)) continue;
        kinds[name] = status.type();
        if (std::filesystem::is_regular_file(status)) earlier[name] = folder.read(name);
    }
    if (outputsExisted) {
        for (const std::string& name : outputs) {
            const std::filesystem::path path(folder.path(name));
            if (name.empty() || kinds.count(name) || path.filename().string().size() > 255) continue;
            if (std::filesystem::is_directory(path.parent_path())) {
                // Two spellings of one name get the same bytes.
                earlier[name] = "an earlier " + path.filename().string() + "\n";
                folder.write(name, earlier[name]);
            }
        }
    }

    const Outcome o = run(folder, arguments);
    EXPECT_EQ(c.status, o.status) << show(o);
    EXPECT_EQ("", o.out);
    const std::vector<std::string> lines = linesOf(o.err);
    ASSERT_FALSE(lines.empty()) << show(o);
    EXPECT_NE(std::string::npos, lines[0].find(c.named)) << show(o);
    EXPECT_NE(std::string::npos, lines[0].find(c.reason)) << show(o);
    if (c.status == 2) {
        // A malformed command line adds where to find the options.
        ASSERT_EQ(2u, lines.size()) << show(o);
        EXPECT_NE(std::string::npos, lines[1].find("--help")) << show(o);
    } else {
        EXPECT_EQ(1u, lines.size()) << show(o);
    }
    for (const std::string& name : outputs) {
        if (kinds.count(name)) {
            EXPECT_EQ(kinds[name], std::filesystem::symlink_status(folder.path(name)).type()) << name;
        }
        if (earlier.count(name)) {
            EXPECT_EQ(earlier[name], folder.read(name)) << name;
        } else if (!kinds.count(name)) {
            std::error_code unknown;
            EXPECT_FALSE(!name.empty() && std::filesystem::exists(folder.path(name), unknown)) << name;
        }
    }
    // Nothing else left behind, such as a half-written temporary file.
    std::vector<std::string> expected = before;
    for (const auto& e : earlier) {
        const std::string name = std::filesystem::path(e.first).lexically_normal().string();
        if (name.find('/') == std::string::npos && !kinds.count(e.first)) expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(expected, folder.names());
}

INSTANTIATE_TEST_SUITE_P(Inputs, AlignRefuses, testing::Combine(testing::ValuesIn(kRefused), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<Refused, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_OverEarlierOutputs" : "_NoEarlierOutputs");
                         });

}  // namespace
