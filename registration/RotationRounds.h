#pragma once

// The branch-and-bound over rotation cubes in rounds that the search in
// rounds (SearchSettings::batchedRotationSearch, BatchedRotationSearch.cpp)
// and the separation's proof (SeparationSearch.cpp) share: the open cubes in
// a heap in cube order; a round of up to a fixed number of them taken off at
// once in queue order; their children inside the ball of radius pi listed
// cube by cube, child 0 to 7; the children bounded on every thread against
// values fixed for the round; the results taken in that list's order on the
// calling thread. A bound is a pure function of its child and of the values
// of the round, so the result does not depend on the thread count, as long
// as the round's size does not either.

#include <algorithm>
#include <limits>
#include <vector>

#include "registration/CentreRotation.h"
#include "registration/Cubes.h"

namespace cloudreg {

class RotationRounds {
public:
    // The heap holds `initial` alone; nothing is set aside.
    void restart(const RotationCube& initial) {
        heap_.assign(1, initial);
        taken_.clear();
        setAside_ = std::numeric_limits<float>::infinity();
    }

    bool empty() const { return heap_.empty(); }
    // The open cube of smallest bound (the heap must not be empty).
    const RotationCube& front() const { return heap_.front(); }
    // The smallest bound of the cubes too small to split, which left the heap
    // without being ruled out; infinity while there are none.
    float setAsideBound() const { return setAside_; }

    // Takes cubes off the heap in queue order while fewer than `limit` are
    // taken and `wanted(next)` says yes to the next one; a cube too small to
    // split (other than the initial cube, level 0, which was never bounded
    // itself) is set aside instead of taken. Gives the cubes taken, the first
    // of them of smallest bound. `wanted` may read taken() as it grows.
    template <typename Wanted>
    const std::vector<RotationCube>& take(int limit, Wanted wanted) {
        taken_.clear();
        const CubeOrder order;
        while (!heap_.empty() && static_cast<int>(taken_.size()) < limit && wanted(heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), order);
            const RotationCube node = heap_.back();
            heap_.pop_back();
            if (node.level > 0 && cannotBeSplit(node)) {
                setAside_ = std::min(setAside_, node.lowerBound);
                continue;
            }
            taken_.push_back(node);
        }
        return taken_;
    }
    const std::vector<RotationCube>& taken() const { return taken_; }

    void push(const RotationCube& cube) {
        heap_.push_back(cube);
        std::push_heap(heap_.begin(), heap_.end(), CubeOrder{});
    }

private:
    std::vector<RotationCube> heap_;
    std::vector<RotationCube> taken_;
    float setAside_ = std::numeric_limits<float>::infinity();
};

// A child of a split cube: its cube (level one below its parent's, bounds 0)
// and its centre rotation.
struct RoundChild {
    RotationCube cube{};
    Rotation3 rotation{};
    bool turned = false;  // the centre lies off the origin, so the rotation is not the identity
};

// Child k (0 to 7) of `node` into `child`, with its centre rotation; false,
// with only the cube filled in, for a child wholly outside the ball of
// radius pi, which holds no rotation of its own.
inline bool childInBall(const RotationCube& node, int k, RoundChild& child) {
    child.cube = childCube(node, k, node.width * 0.5f);
    child.cube.level = node.level + 1;
    const CubeCentre centre = cubeCentre(child.cube.minX, child.cube.minY, child.cube.minZ, child.cube.width);
    if (!centre.insideBall) {
        return false;
    }
    child.rotation = centreRotation(centre.x, centre.y, centre.z, centre.theta);
    child.turned = centre.theta > 0.0f;
    return true;
}

}  // namespace cloudreg
