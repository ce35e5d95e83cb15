/*
 * Draws point clouds in software and saves them as PNG, either as rows that compare a model with
 * differently placed data or as one row that shows many coloured clouds together. Both ways drop
 * non-finite points, take a common frame from principalFrame and project the points to right, up
 * and depth. A Panel then scales them to its plot, keeps the nearest point at each pixel and
 * copies the result to the Canvas. savePng encodes the finished canvas and turns a failure into an
 * exception.
 */
#include "picture/Picture.h"

#include <open3d/geometry/Image.h>
#include <open3d/io/ImageIO.h>
#include <open3d/utility/Logging.h>

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "picture/Views.h"

// The picture is drawn here pixel by pixel, without any graphics library:
// the program runs on machines without a display. Only the PNG encoding goes
// through Open3D.

namespace cloudreg::picture {
namespace {

struct Rgb {
    uint8_t r, g, b;
};

constexpr Rgb kPage{236, 236, 232};
constexpr Rgb kPanel{253, 253, 251};
constexpr Rgb kBorder{150, 150, 150};
constexpr Rgb kInk{35, 35, 35};
constexpr Rgb kMuted{125, 125, 125};
constexpr Rgb kModelColour{46, 104, 170};  // steel blue
constexpr Rgb kDataColour{234, 118, 20};   // orange

// Far points fade this much towards the panel colour, so that the depth of a
// shape shows in a flat view.
constexpr double kDepthFade = 0.45;

// Blends from a at t = 0 to b at t = 1; t must stay in that range for the result to fit a byte.
// The difference is taken as int, so it may be negative. Red 46 towards 253 at t = 0.45 gives
// 139.15, stored as 139.
Rgb mix(Rgb a, Rgb b, double t) {
    auto channel = [t](uint8_t x, uint8_t y) { return static_cast<uint8_t>(std::lround(x + (y - x) * t)); };
    return {channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b)};
}

// The right and bottom edges are exclusive: x = 5 with width 10 covers columns 5 to 14.
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

// All drawing goes through set, which clips, so shapes and text may run over the edge of the
// picture.
class Canvas {
public:
    Canvas(int width, int height, Rgb fill)
        : width_(width), height_(height), bytes_(size_t(width) * size_t(height) * 3) {
        fillRect({0, 0, width, height}, fill);
    }

    void set(int x, int y, Rgb c) {
        if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
        // Rows follow each other without padding, three bytes a pixel: at width 100, pixel (2, 1)
        // starts at byte (100 + 2) * 3 = 306. The casts come before the product so that it is not
        // computed in int.
        uint8_t* p = &bytes_[(size_t(y) * size_t(width_) + size_t(x)) * 3];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }

    void fillRect(const Rect& r, Rgb c) {
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x) set(x, y, c);
    }

    // The frame is one pixel thick and lies inside the rectangle, hence the - 1 on the far sides.
    void frameRect(const Rect& r, Rgb c) {
        for (int x = r.x; x < r.x + r.width; ++x) {
            set(x, r.y, c);
            set(x, r.y + r.height - 1, c);
        }
        for (int y = r.y; y < r.y + r.height; ++y) {
            set(r.x, y, c);
            set(r.x + r.width - 1, y, c);
        }
    }

    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    int width_, height_;
    std::vector<uint8_t> bytes_;  // RGB, rows top to bottom
};

// ---------------------------------------------------------------------------
// Text: a 5x7 bitmap font, drawn at twice its size. Each glyph is seven rows
// of five bits, the leftmost column in the highest bit.

constexpr int kGlyphColumns = 5;
constexpr int kGlyphRows = 7;
constexpr int kTextScale = 2;
constexpr int kAdvance = (kGlyphColumns + 1) * kTextScale;  // 12 px a character
constexpr int kTextHeight = kGlyphRows * kTextScale;        // 14 px
// 18 px from the top of one line to the top of the next, 4 of them clear.
constexpr int kLineHeight = kTextHeight + 4;

struct Glyph {
    char c;
    std::array<uint8_t, kGlyphRows> rows;
};

// Holds capitals only, as glyphFor folds small letters before it searches.
constexpr Glyph kFont[] = {
    {'A', {0b01110, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001}},
    {'B', {0b11110, 0b10001, 0b10001, 0b11110, 0b10001, 0b10001, 0b11110}},
    {'C', {0b01110, 0b10001, 0b10000, 0b10000, 0b10000, 0b10001, 0b01110}},
    {'D', {0b11110, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b11110}},
    {'E', {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b11111}},
    {'F', {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b10000}},
    {'G', {0b01110, 0b10001, 0b10000, 0b10111, 0b10001, 0b10001, 0b01111}},
    {'H', {0b10001, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001}},
    {'I', {0b01110, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {'J', {0b00111, 0b00010, 0b00010, 0b00010, 0b00010, 0b10010, 0b01100}},
    {'K', {0b10001, 0b10010, 0b10100, 0b11000, 0b10100, 0b10010, 0b10001}},
    {'L', {0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b11111}},
    {'M', {0b10001, 0b11011, 0b10101, 0b10101, 0b10001, 0b10001, 0b10001}},
    {'N', {0b10001, 0b10001, 0b11001, 0b10101, 0b10011, 0b10001, 0b10001}},
    {'O', {0b01110, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110}},
    {'P', {0b11110, 0b10001, 0b10001, 0b11110, 0b10000, 0b10000, 0b10000}},
    {'Q', {0b01110, 0b10001, 0b10001, 0b10001, 0b10101, 0b10010, 0b01101}},
    {'R', {0b11110, 0b10001, 0b10001, 0b11110, 0b10100, 0b10010, 0b10001}},
    {'S', {0b01111, 0b10000, 0b10000, 0b01110, 0b00001, 0b00001, 0b11110}},
    {'T', {0b11111, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100}},
    {'U', {0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110}},
    {'V', {0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01010, 0b00100}},
    {'W', {0b10001, 0b10001, 0b10001, 0b10101, 0b10101, 0b10101, 0b01010}},
    {'X', {0b10001, 0b10001, 0b01010, 0b00100, 0b01010, 0b10001, 0b10001}},
    {'Y', {0b10001, 0b10001, 0b01010, 0b00100, 0b00100, 0b00100, 0b00100}},
    {'Z', {0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b10000, 0b11111}},
    {'0', {0b01110, 0b10001, 0b10011, 0b10101, 0b11001, 0b10001, 0b01110}},
    {'1', {0b00100, 0b01100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {'2', {0b01110, 0b10001, 0b00001, 0b00010, 0b00100, 0b01000, 0b11111}},
    {'3', {0b11111, 0b00010, 0b00100, 0b00010, 0b00001, 0b10001, 0b01110}},
    {'4', {0b00010, 0b00110, 0b01010, 0b10010, 0b11111, 0b00010, 0b00010}},
    {'5', {0b11111, 0b10000, 0b11110, 0b00001, 0b00001, 0b10001, 0b01110}},
    {'6', {0b00110, 0b01000, 0b10000, 0b11110, 0b10001, 0b10001, 0b01110}},
    {'7', {0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b01000, 0b01000}},
    {'8', {0b01110, 0b10001, 0b10001, 0b01110, 0b10001, 0b10001, 0b01110}},
    {'9', {0b01110, 0b10001, 0b10001, 0b01111, 0b00001, 0b00010, 0b01100}},
    {' ', {0, 0, 0, 0, 0, 0, 0}},
    {'.', {0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b01100, 0b01100}},
    {',', {0b00000, 0b00000, 0b00000, 0b00000, 0b01100, 0b00100, 0b01000}},
    {':', {0b00000, 0b01100, 0b01100, 0b00000, 0b01100, 0b01100, 0b00000}},
    {'-', {0b00000, 0b00000, 0b00000, 0b11111, 0b00000, 0b00000, 0b00000}},
    {'+', {0b00000, 0b00100, 0b00100, 0b11111, 0b00100, 0b00100, 0b00000}},
    {'=', {0b00000, 0b00000, 0b11111, 0b00000, 0b11111, 0b00000, 0b00000}},
    {'(', {0b00010, 0b00100, 0b01000, 0b01000, 0b01000, 0b00100, 0b00010}},
    {')', {0b01000, 0b00100, 0b00010, 0b00010, 0b00010, 0b00100, 0b01000}},
    {'%', {0b11000, 0b11001, 0b00010, 0b00100, 0b01000, 0b10011, 0b00011}},
    {'/', {0b00000, 0b00001, 0b00010, 0b00100, 0b01000, 0b10000, 0b00000}},
    {'_', {0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b11111}},
};

// What a character without a glyph looks like: a small box, so that the
// reader sees something is there.
constexpr std::array<uint8_t, kGlyphRows> kUnknownGlyph{0b00000, 0b11111, 0b10001, 0b10001, 0b10001, 0b11111, 0b00000};

// Works on single bytes, so a character that UTF-8 stores in several bytes shows as that many
// boxes. The reference points into constant tables and stays valid.
const std::array<uint8_t, kGlyphRows>& glyphFor(char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const Glyph& g : kFont)
        if (g.c == c) return g.rows;
    return kUnknownGlyph;
}

// The gap after the last character is not counted: three characters take 3 * 12 - 2 = 34 px.
// Without the zero case an empty text would be -2 wide.
int textWidth(size_t characters) { return characters == 0 ? 0 : static_cast<int>(characters) * kAdvance - kTextScale; }

// x and y are the top left corner of the first character. Each set bit becomes a 2 by 2 block,
// column 0 testing bit 4; clear bits leave the background as it is.
void drawText(Canvas& canvas, int x, int y, const std::string& text, Rgb colour) {
    for (char c : text) {
        const auto& rows = glyphFor(c);
        for (int row = 0; row < kGlyphRows; ++row)
            for (int column = 0; column < kGlyphColumns; ++column)
                if (rows[size_t(row)] & (1u << (kGlyphColumns - 1 - column)))
                    canvas.fillRect({x + column * kTextScale, y + row * kTextScale, kTextScale, kTextScale}, colour);
        x += kAdvance;
    }
}

// ---------------------------------------------------------------------------
// Geometry

using Points = std::vector<Eigen::Vector3d>;

// `count` is in points, so xyz holds three times as many doubles. Dropped points close the gap, so
// an index in the result need not match the input's. A null pointer gives an empty cloud whatever
// the count.
Points finitePoints(const double* xyz, size_t count) {
    Points points;
    if (xyz == nullptr) return points;
    points.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        Eigen::Vector3d p(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
        if (p.allFinite()) points.push_back(p);
    }
    return points;
}

Points transformed(const Points& points, const cloudreg::RigidTransform& t) {
    Points out;
    out.reserve(points.size());
    for (const Eigen::Vector3d& p : points) {
        Eigen::Vector3d q;
        // Rotation part times p plus the fourth column. Finite input can still overflow here,
        // hence the second finite test.
        for (int r = 0; r < 3; ++r) q[r] = t[r][0] * p.x() + t[r][1] * p.y() + t[r][2] * p.z() + t[r][3];
        if (q.allFinite()) out.push_back(q);
    }
    return out;
}

// Picture coordinates in the cloud's own units, still unscaled; a larger depth is nearer to the
// viewer.
struct Projected {
    double right, up, depth;
};

// An orthographic projection: each coordinate is a dot product with one axis of the frame,
// measured from its centre. The view picks the axis columns, and its sign tells from which end of
// the third axis one looks.
std::vector<Projected> project(const Points& points, const Frame& frame, const View& view) {
    const Eigen::Vector3d right = frame.axes.col(view.right);
    const Eigen::Vector3d up = frame.axes.col(view.up);
    const Eigen::Vector3d towards = view.towardsSign * frame.axes.col(view.towards);
    std::vector<Projected> out;
    out.reserve(points.size());
    for (const auto& p : points) {
        const Eigen::Vector3d d = p - frame.centre;
        const Projected q{d.dot(right), d.dot(up), d.dot(towards)};
        if (std::isfinite(q.right) && std::isfinite(q.up) && std::isfinite(q.depth)) out.push_back(q);
    }
    return out;
}

// Starts out reversed, from +infinity to -infinity, so that it counts as empty and the first range
// included replaces it. A single value, lo equal to hi, is not empty, while a NaN bound makes it
// so.
struct Range {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    bool empty() const { return !(lo <= hi); }
    void include(const Range& other) {
        lo = std::min(lo, other.lo);
        hi = std::max(hi, other.hi);
    }
};

// The 1st to 99th percentile of one coordinate: a few far outliers do not
// shrink the whole cloud into a corner.
Range robustRange(const std::vector<Projected>& points, double Projected::*coordinate) {
    Range range;
    if (points.empty()) return range;
    std::vector<double> values;
    values.reserve(points.size());
    for (const auto& p : points) values.push_back(p.*coordinate);
    // The early return above keeps this subtraction from wrapping around at size zero.
    const size_t last = values.size() - 1;
    // Rounding goes outwards, so small clouds lose nothing: 50 points give indices 0 and 49. With
    // 151 points, 1.5 and 148.5 become 1 and 149, which leaves out one value at each end.
    const auto lo = static_cast<size_t>(std::floor(0.01 * static_cast<double>(last)));
    const auto hi = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(last)));
    // Puts the wanted value at its sorted place without sorting the rest. The low value is read
    // out before the second call, which may reorder the vector again.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(lo), values.end());
    range.lo = values[lo];
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(hi), values.end());
    range.hi = values[hi];
    return range;
}

// Both clouds of a panel, each framed by its own robust extent: a small data
// cloud is never dropped as the outliers of a large model.
Range unionRange(const std::vector<Projected>& a, const std::vector<Projected>& b, double Projected::*coordinate) {
    // With an empty `a` the reversed start range gives way to b's. A model from 0 to 10 and data
    // from 12 to 13 give 0 to 13; two empty clouds leave the range empty.
    Range range = robustRange(a, coordinate);
    const Range other = robustRange(b, coordinate);
    if (!other.empty()) range.include(other);
    return range;
}

// ---------------------------------------------------------------------------
// Panels

constexpr int kDiscRadiusSquared = 5;  // a disc of 21 pixels, radius about 2
// Half the side of the square that draw scans. It has to cover the disc: 2 * 2 is within 5 but 3 *
// 3 is not. The square's 25 pixels less its four corners make the 21.
constexpr int kDiscReach = 2;
constexpr double kFrameWiden = 0.06;  // of the span, on each side
// The title starts 6 px down and is 14 px high, which leaves 4 px before the plot.
constexpr int kTitleStrip = 24;
constexpr int kPlotMargin = 6;

// A plot with its own depth buffer, in pixel coordinates that start at its top left corner. Call
// frame and setDepthRange before draw, which uses both for position and shade, and paint last.
// Several clouds can be drawn in turn; depth decides which one shows at a pixel.
class Panel {
public:
    // Every pixel starts infinitely far away, so any finite depth wins it. colour_ takes its size
    // from depth_, which must therefore stay declared first.
    explicit Panel(const Rect& plot)
        : plot_(plot),
          depth_(size_t(plot.width) * size_t(plot.height), -std::numeric_limits<double>::infinity()),
          colour_(depth_.size(), kPanel) {}

    // Without points the centre stays 0 and the scale 1.
    void frame(const Range& right, const Range& up) {
        if (right.empty() || up.empty()) return;
        centreRight_ = 0.5 * (right.lo + right.hi);
        centreUp_ = 0.5 * (up.lo + up.hi);
        const double spanRight = (right.hi - right.lo) * (1 + 2 * kFrameWiden);
        const double spanUp = (up.hi - up.lo) * (1 + 2 * kFrameWiden);
        // One scale for both directions keeps the shape undistorted, and the larger one makes both
        // spans fit. Spans of 6 and 5 on a plot of 300 by 200 need 0.02 and 0.025 units a pixel;
        // 0.025 is taken, and the width fills 240 px.
        const double perPixel = std::max(spanRight / plot_.width, spanUp / plot_.height);
        // All points on one spot (or on one line seen end-on): any scale
        // puts them in the middle.
        unitsPerPixel_ = (perPixel > 0 && std::isfinite(perPixel)) ? perPixel : 1.0;
        // The sum of two huge finite bounds can overflow to infinity, which would spoil every
        // position.
        if (!std::isfinite(centreRight_) || !std::isfinite(centreUp_)) centreRight_ = centreUp_ = 0;
    }

    void setDepthRange(const Range& depth) { depthRange_ = depth; }

    void draw(const std::vector<Projected>& points, Rgb colour) {
        const double halfWidth = 0.5 * plot_.width, halfHeight = 0.5 * plot_.height;
        const double limit = 4.0 * (plot_.width + plot_.height);  // far outside: never converted to int
        for (const Projected& p : points) {
            const double x = halfWidth + (p.right - centreRight_) / unitsPerPixel_;
            // Subtracted because pixel rows count downwards while `up` grows upwards.
            const double y = halfHeight - (p.up - centreUp_) / unitsPerPixel_;
            // Written as a negation so that NaN is skipped as well. Converting a double beyond
            // int's range is undefined, so this test must come before the casts.
            if (!(std::fabs(x) < limit && std::fabs(y) < limit)) continue;
            // floor, not a bare cast: -0.5 has to become -1, or points just outside the left edge
            // would land in column 0.
            const int cx = static_cast<int>(std::floor(x)), cy = static_cast<int>(std::floor(y));
            // The nearest depth keeps its full colour, the farthest fades by 0.45 and one halfway
            // by 0.225.
            const Rgb shade = mix(colour, kPanel, kDepthFade * (1 - depthFraction(p.depth)));
            for (int dy = -kDiscReach; dy <= kDiscReach; ++dy)
                for (int dx = -kDiscReach; dx <= kDiscReach; ++dx) {
                    if (dx * dx + dy * dy > kDiscRadiusSquared) continue;
                    const int px = cx + dx, py = cy + dy;
                    // Clipped pixel by pixel, so a disc centred just outside the plot still shows
                    // the part that reaches in.
                    if (px < 0 || py < 0 || px >= plot_.width || py >= plot_.height) continue;
                    const size_t at = size_t(py) * size_t(plot_.width) + size_t(px);
                    // At equal depth the pixel stays with the point drawn first; where model and
                    // data coincide exactly, the model's colour shows.
                    if (p.depth > depth_[at]) {
                        depth_[at] = p.depth;
                        colour_[at] = shade;
                    }
                }
        }
    }

    // Copies the whole plot, background included, and so covers whatever the canvas held there.
    void paint(Canvas& canvas) const {
        for (int y = 0; y < plot_.height; ++y)
            for (int x = 0; x < plot_.width; ++x)
                canvas.set(plot_.x + x, plot_.y + y, colour_[size_t(y) * size_t(plot_.width) + size_t(x)]);
    }

private:
    // 0 for the far end of the range, 1 for the near end. An unset or flat range gives 1, so
    // nothing fades. Depths outside the percentile range are clamped: with a range from 0 to 10, a
    // depth of 12 gives 1.
    double depthFraction(double depth) const {
        if (depthRange_.empty() || !(depthRange_.hi > depthRange_.lo)) return 1.0;
        const double t = (depth - depthRange_.lo) / (depthRange_.hi - depthRange_.lo);
        return std::clamp(std::isfinite(t) ? t : 1.0, 0.0, 1.0);
    }

    Rect plot_;
    double centreRight_ = 0, centreUp_ = 0, unitsPerPixel_ = 1;
    Range depthRange_;
    // The depth of the nearest point so far at each plot pixel, row by row; colour_ uses the same
    // index.
    std::vector<double> depth_;
    std::vector<Rgb> colour_;
};

// Position, scale and shading come from model and data together, so the two can be compared within
// a panel. The frame is shared by all rows but the ranges are taken anew for each panel, so the
// scale can differ from row to row.
void drawPanel(Canvas& canvas, const Rect& box, const View& view, const Frame& frame, const Points& model,
               const Points& data) {
    canvas.fillRect(box, kPanel);
    canvas.frameRect(box, kBorder);
    // A box of 300 by 200 leaves a plot of 288 by 170.
    const Rect plot{box.x + kPlotMargin, box.y + kTitleStrip, box.width - 2 * kPlotMargin,
                    box.height - kTitleStrip - kPlotMargin};
    const auto modelView = project(model, frame, view);
    const auto dataView = project(data, frame, view);

    Panel panel(plot);
    panel.frame(unionRange(modelView, dataView, &Projected::right), unionRange(modelView, dataView, &Projected::up));
    panel.setDepthRange(unionRange(modelView, dataView, &Projected::depth));
    panel.draw(modelView, kModelColour);
    panel.draw(dataView, kDataColour);
    panel.paint(canvas);
    drawText(canvas, box.x + 8, box.y + 6, view.title, kMuted);
}

// ---------------------------------------------------------------------------
// Layout: a header with the legend and the caption, then a row for before
// and one for after, each with a label and three panels. A runner-up adds a
// third row of the same panels, its label a line of its own above them.

constexpr int kMargin = 10;
// Wide enough for the longer fixed label: BEFORE starts at 14 and is 70 px wide, so it ends at 84.
constexpr int kLabelColumn = 100;
constexpr size_t kMaxCaptionLines = 6;
constexpr int kTextLeft = 14;
constexpr int kLabelAbove = kLineHeight + 4;  // the strip that holds a row's label line

// As much of `line` as fits between x = left and right.
std::string fitted(const std::string& line, int left, int right) {
    // Each character is charged its full 12 px: 100 px hold 8. A negative width must be raised to
    // 0 first, as it would turn into a huge size_t.
    const size_t maxCharacters = static_cast<size_t>(std::max(0, right - left) / kAdvance);
    return line.size() > maxCharacters ? line.substr(0, maxCharacters) : line;
}

// The legend is drawn first because its end, left in x, bounds the caption. MODEL and DATA bring x
// from 14 to 210; caption lines are cut to the space right of that and aligned to the right
// margin.
void drawHeader(Canvas& canvas, const std::vector<std::string>& caption) {
    const int y = 12;
    int x = kTextLeft;
    const auto swatch = [&](Rgb colour, const std::string& word) {
        canvas.fillRect({x, y, kTextHeight, kTextHeight}, colour);
        canvas.frameRect({x, y, kTextHeight, kTextHeight}, kInk);
        x += kTextHeight + 8;
        drawText(canvas, x, y, word, kInk);
        x += textWidth(word.size()) + 24;
    };
    swatch(kModelColour, "MODEL");
    swatch(kDataColour, "DATA");

    const int right = kPictureWidth - kTextLeft;
    for (size_t i = 0; i < caption.size() && i < kMaxCaptionLines; ++i) {
        const std::string line = fitted(caption[i], x, right);
        drawText(canvas, right - textWidth(line.size()), y + static_cast<int>(i) * kLineHeight, line, kInk);
    }
}

// One row of the picture: the data placed some way on the model.
struct Row {
    std::string label;
    // Not owned: it points at a local of render, which outlives the rows.
    const Points* data;
    bool labelAbove;  // a line over the panels rather than a word beside them
};

Canvas render(const PictureContent& content) {
    // writePicture passes the same function's result to savePng, so the two heights have to agree.
    const int height = pictureHeight(content);
    Canvas canvas(kPictureWidth, height, kPage);
    // At least one line even without a caption, since the legend needs it. The header is then 12 +
    // 18 + 4 = 34 px high, and 124 px with six lines.
    const size_t captionLines = std::min(std::max<size_t>(content.caption.size(), 1), kMaxCaptionLines);
    const int header = 12 + static_cast<int>(captionLines) * kLineHeight + 4;
    drawHeader(canvas, content.caption);

    const Points model = finitePoints(content.model, content.modelCount);
    const Points data = finitePoints(content.data, content.dataCount);
    const Points moved = transformed(data, content.transform);
    const Points runnerUp = content.hasRunnerUp ? transformed(data, content.runnerUpTransform) : Points{};
    // The model fixes the views of every row; without a model, the data as
    // in its file does.
    const Frame frame = principalFrame(model.empty() ? data : model);

    std::vector<Row> rows{{"BEFORE", &data, false}, {"AFTER", &moved, false}};
    if (content.hasRunnerUp) rows.push_back({content.runnerUpLabel, &runnerUp, true});
    // Label strips come off the height before it is shared out, so all rows get panels of the same
    // height.
    int labelsAbove = 0;
    for (const Row& row : rows) labelsAbove += row.labelAbove ? kLabelAbove : 0;

    const int rowCount = static_cast<int>(rows.size());
    // Takes off the label column, the right margin and the two gaps between the three panels.
    const int panelWidth = (kPictureWidth - kLabelColumn - kMargin - 2 * kMargin) / 3;
    // One margin is counted for each row; the last one becomes the space at the bottom of the
    // picture.
    const int rowHeight = (height - header - labelsAbove - rowCount * kMargin) / rowCount;
    int top = header;
    for (const Row& row : rows) {
        if (row.labelAbove) {
            const std::string line = fitted(row.label, kTextLeft, kPictureWidth - kTextLeft);
            drawText(canvas, kTextLeft, top + (kLabelAbove - kTextHeight) / 2, line, kInk);
            top += kLabelAbove;
        } else {
            drawText(canvas, kTextLeft, top + (rowHeight - kTextHeight) / 2, row.label, kInk);
        }
        for (int column = 0; column < 3; ++column) {
            const Rect box{kLabelColumn + column * (panelWidth + kMargin), top, panelWidth, rowHeight};
            drawPanel(canvas, box, kViews[column], frame, model, *row.data);
        }
        top += rowHeight + kMargin;
    }
    return canvas;
}

// Open3D prints its complaints to the console; while it encodes our picture
// they are kept here instead, so a failure reaches the caller only as the
// exception.
class CapturedOpen3dMessages {
public:
    CapturedOpen3dMessages() {
        open3d::utility::Logger::GetInstance().SetPrintFunction([this](const std::string& m) { text_ += m; });
    }
    // Puts back Open3D's default printing, also when the scope is left by an exception.
    ~CapturedOpen3dMessages() { open3d::utility::Logger::GetInstance().ResetPrintFunction(); }
    // The logger's callback holds this object's address, so a copy would confuse who owns the
    // redirection.
    CapturedOpen3dMessages(const CapturedOpen3dMessages&) = delete;
    CapturedOpen3dMessages& operator=(const CapturedOpen3dMessages&) = delete;

private:
    std::string text_;
};

// The clouds of a merge: one row of three panels, a swatch per cloud in the
// header, the caption under it.
Canvas renderClouds(const std::vector<ColouredCloud>& clouds, const std::vector<std::string>& caption) {
    Canvas canvas(kPictureWidth, kPictureHeight, kPage);
    std::vector<Points> points;
    Points all;
    for (const ColouredCloud& cloud : clouds) {
        // A cloud without usable points still gets its entry, so points[i] keeps belonging to
        // clouds[i].
        points.push_back(finitePoints(cloud.points, cloud.count));
        all.insert(all.end(), points.back().begin(), points.back().end());
    }
    int x = kTextLeft;
    int y = 12;
    for (size_t i = 0; i < clouds.size(); ++i) {
        // Swatch, gap, name and the space before the next entry: a name of two letters takes 14 +
        // 8 + 22 + 20 = 64 px.
        const int width = kTextHeight + 8 + textWidth(clouds[i].name.size()) + 20;
        // An entry that does not fit starts a new line; one wider than a whole line is still drawn
        // and is clipped at the picture's edge.
        if (x + width > kPictureWidth - kTextLeft) {
            x = kTextLeft;
            y += kLineHeight;
        }
        const Rgb colour{clouds[i].rgb[0], clouds[i].rgb[1], clouds[i].rgb[2]};
        canvas.fillRect({x, y, kTextHeight, kTextHeight}, colour);
        canvas.frameRect({x, y, kTextHeight, kTextHeight}, kInk);
        drawText(canvas, x + kTextHeight + 8, y, clouds[i].name, kInk);
        x += width;
    }
    y += kLineHeight;
    for (size_t i = 0; i < caption.size() && i < kMaxCaptionLines; ++i, y += kLineHeight) {
        drawText(canvas, kTextLeft, y, fitted(caption[i], kTextLeft, kPictureWidth - kTextLeft), kInk);
    }
    // The picture's height is fixed, so every further line of legend or caption makes the panels
    // lower.
    const int top = y + 4;
    const Frame frame = principalFrame(all);
    const int panelWidth = (kPictureWidth - 4 * kMargin) / 3;
    for (int column = 0; column < 3; ++column) {
        const View& view = kViews[column];
        const Rect box{kMargin + column * (panelWidth + kMargin), top, panelWidth, kPictureHeight - top - kMargin};
        canvas.fillRect(box, kPanel);
        canvas.frameRect(box, kBorder);
        const Rect plot{box.x + kPlotMargin, box.y + kTitleStrip, box.width - 2 * kPlotMargin,
                        box.height - kTitleStrip - kPlotMargin};
        Panel panel(plot);
        // The ranges are percentiles over all clouds pooled, unlike unionRange, which gives each
        // cloud its own. A cloud with few points therefore weighs little in the framing.
        const std::vector<Projected> everything = project(all, frame, view);
        panel.frame(robustRange(everything, &Projected::right), robustRange(everything, &Projected::up));
        panel.setDepthRange(robustRange(everything, &Projected::depth));
        // All clouds go into one panel, so nearer points cover farther ones whatever the order of
        // the list.
        for (size_t i = 0; i < clouds.size(); ++i) {
            panel.draw(project(points[i], frame, view), Rgb{clouds[i].rgb[0], clouds[i].rgb[1], clouds[i].rgb[2]});
        }
        panel.paint(canvas);
        drawText(canvas, box.x + 8, box.y + 6, view.title, kMuted);
    }
    return canvas;
}

// The canvas must be kPictureWidth by `height`: Prepare sizes the image for three channels of one
// byte, and the copy fills it without checking.
void savePng(const std::string& pngPath, const Canvas& canvas, int height) {
    open3d::geometry::Image image;
    image.Prepare(kPictureWidth, height, 3, 1);
    std::copy(canvas.bytes().begin(), canvas.bytes().end(), image.data_.begin());

    bool written = false;
    {
        // The inner scope ends the capture before the throw below. A false return and an exception
        // from the encoder both end in the same runtime_error.
        CapturedOpen3dMessages quiet;
        try {
            // PNG whatever the name ends in: the caller may write to a
            // temporary name first.
            written = open3d::io::WriteImageToPNG(pngPath, image);
        } catch (const std::exception&) {
            written = false;
        }
    }
    if (!written) throw std::runtime_error("cannot write the picture " + pngPath);
}

}  // namespace

void writePicture(const std::string& pngPath, const PictureContent& content) {
    savePng(pngPath, render(content), pictureHeight(content));
}

void writeCloudsPicture(const std::string& pngPath, const std::vector<ColouredCloud>& clouds,
                        const std::vector<std::string>& caption) {
    savePng(pngPath, renderClouds(clouds, caption), kPictureHeight);
}

}  // namespace cloudreg::picture
