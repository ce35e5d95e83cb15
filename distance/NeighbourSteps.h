#pragma once

namespace cloudreg::propagation {

// The order of the propagation's updates, which is part of its result: of two
// equally short candidates, the one whose step is listed first wins. Every
// form of the propagation (the vector scans, their float-comparing twin and
// the cell-by-cell form the tests check them against) takes its steps and its
// schedule from here.

// A step to a neighbour: the signs give the neighbour, and each axis that
// moves adds one cell to the candidate's offset along it.
struct NeighbourStep {
    int x, y, z;
};

// The four kinds of row visit, named after their first update.
enum class Visit { PlaneBehind, InPlaneBackward, PlaneAhead, InPlaneForward };

// The step lists of the six updates. The nine plane steps run over the
// neighbouring plane row by row (y), and within a row by z; the in-plane
// tails of the two plane updates are not mirror images of each other.
inline constexpr NeighbourStep kWithPlaneBehind[] = {
    {-1, -1, -1}, {-1, -1, 0}, {-1, -1, 1}, {-1, 0, -1}, {-1, 0, 0}, {-1, 0, 1}, {-1, 1, -1},
    {-1, 1, 0},   {-1, 1, 1},  {0, -1, -1}, {0, -1, 0},  {0, -1, 1}, {0, 0, 0},  {0, 0, -1},
};
inline constexpr NeighbourStep kInPlaneForward[] = {{0, -1, -1}, {0, -1, 0}, {0, -1, 1}, {0, 0, 0}, {0, 0, -1}};
inline constexpr NeighbourStep kWithPlaneAhead[] = {
    {1, -1, -1}, {1, -1, 0}, {1, -1, 1}, {1, 0, -1}, {1, 0, 0}, {1, 0, 1}, {1, 1, -1},
    {1, 1, 0},   {1, 1, 1},  {0, 0, 1},  {0, 1, 1},  {0, 1, 0}, {0, 0, 0}, {0, 1, -1},
};
inline constexpr NeighbourStep kInPlaneBackward[] = {{0, 0, 1}, {0, 1, 1}, {0, 1, 0}, {0, 0, 0}, {0, 1, -1}};
inline constexpr NeighbourStep kFromPreviousZ[] = {{0, 0, -1}, {0, 0, 0}};
inline constexpr NeighbourStep kFromNextZ[] = {{0, 0, 1}, {0, 0, 0}};

// One update's steps, in order.
struct StepList {
    const NeighbourStep* steps;
    int count;

    constexpr const NeighbourStep& operator[](int i) const { return steps[i]; }
    constexpr const NeighbourStep* begin() const { return steps; }
    constexpr const NeighbourStep* end() const { return steps + count; }
};

template <int N>
constexpr StepList stepListOf(const NeighbourStep (&steps)[N]) {
    return StepList{steps, N};
}

// The direction of a visit: its pass takes the rows of a plane in this
// direction along y, and its first scan of a row runs this way along z; the
// second scan runs back.
constexpr int directionOf(Visit kind) { return kind == Visit::PlaneBehind || kind == Visit::InPlaneForward ? +1 : -1; }

// The update of a visit's first scan.
constexpr StepList firstUpdate(Visit kind) {
    switch (kind) {
        case Visit::PlaneBehind:
            return stepListOf(kWithPlaneBehind);
        case Visit::InPlaneBackward:
            return stepListOf(kInPlaneBackward);
        case Visit::PlaneAhead:
            return stepListOf(kWithPlaneAhead);
        case Visit::InPlaneForward:
            break;
    }
    return stepListOf(kInPlaneForward);
}

// The plane beside its own that a visit's first update reads: -1 the plane
// behind, +1 the plane ahead, 0 none.
constexpr int planeBeside(Visit kind) {
    for (const NeighbourStep& step : firstUpdate(kind)) {
        if (step.x != 0) return step.x;
    }
    return 0;
}

// The update of its second scan, which runs back along z.
constexpr StepList secondUpdate(Visit kind) {
    return directionOf(kind) > 0 ? stepListOf(kFromNextZ) : stepListOf(kFromPreviousZ);
}

// The two sweeps: planes in increasing x, each pass taking the plane behind
// into account, then in decreasing x, taking the plane ahead. Over each plane
// a sweep runs its two passes in this order.
struct Sweep {
    int xDirection;
    Visit passes[2];
};

inline constexpr Sweep kSweeps[] = {
    {+1, {Visit::PlaneBehind, Visit::InPlaneBackward}},
    {-1, {Visit::PlaneAhead, Visit::InPlaneForward}},
};

}  // namespace cloudreg::propagation
