#pragma once

// Search nodes of the two branch-and-bound searches. Both are plain values,
// copied whole into and out of their priority queues.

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
