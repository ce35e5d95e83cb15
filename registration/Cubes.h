#pragma once

// Search nodes of the two branch-and-bound searches. Both are plain values,
// copied whole into and out of their priority queues.

namespace cloudreg {

// A cube of rotations in angle-axis space (radians).
struct RotationCube {
    float minX;
    float minY;
    float minZ;
    float width;       // the cube spans [min, min + width] on each axis
    float upperBound;  // error at the centre rotation
    float lowerBound;  // bound on the error over every rotation in the cube
    int level;         // 0 for the initial cube, parent's level + 1 for a child
};

// A cube of translations, in point units.
struct TranslationCube {
    float minX;
    float minY;
    float minZ;
    float width;
    float upperBound;
    float lowerBound;
};

// Queue order shared by both searches: the smaller lowerBound is taken first,
// and on equal lower bounds the larger width. As a std::priority_queue
// comparator it answers "is a taken after b".
struct CubeOrder {
    template <typename Cube>
    bool operator()(const Cube& a, const Cube& b) const {
        if (a.lowerBound != b.lowerBound) {
            return a.lowerBound > b.lowerBound;
        }
        return a.width < b.width;
    }
};

// Child k (0 to 7) of `node`, of edge `childWidth` (node.width * 0.5): bit 0
// of k moves it along x, bit 1 along y, bit 2 along z, all in single
// precision. Its bounds are left 0 and its level, where it has one, to the
// caller.
template <typename Cube>
Cube childCube(const Cube& node, int k, float childWidth) {
    Cube child{};
    child.minX = node.minX + static_cast<float>(k & 1) * childWidth;
    child.minY = node.minY + static_cast<float>((k >> 1) & 1) * childWidth;
    child.minZ = node.minZ + static_cast<float>((k >> 2) & 1) * childWidth;
    child.width = childWidth;
    return child;
}

// True when single precision can no longer halve the cube: adding half its
// width to its corner changes none of the corner's coordinates, so its eight
// children would all be copies of itself with the same bounds. Both searches
// keep such a cube in their queue like any other (it may still be the one
// that meets the stop test) but never split it. Every split halves the width,
// so along any branch a cube reaches this state after finitely many levels,
// and a search ends even with a tolerance of 0. Ordinary cubes are far from
// this limit, so nothing changes for them.
template <typename Cube>
bool cannotBeSplit(const Cube& cube) {
    const float half = cube.width * 0.5f;
    return cube.minX + half == cube.minX && cube.minY + half == cube.minY && cube.minZ + half == cube.minZ;
}

}  // namespace cloudreg
