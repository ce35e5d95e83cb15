#pragma once

#include "cloudreg/RigidTransform.h"
#include "matrix/DenseMatrix.h"

namespace cloudreg {

// A pose's rotation (3x3) and translation (3x1) as the matrices the ICP's
// algebra works in, and back: plain copies of the doubles, so nothing rounds.
inline DenseMatrix rotationMatrixOf(const RigidTransform& pose) {
    DenseMatrix rotation(3, 3);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            rotation.data[r][c] = pose[static_cast<size_t>(r)][static_cast<size_t>(c)];
        }
    }
    return rotation;
}

inline DenseMatrix translationMatrixOf(const RigidTransform& pose) {
    DenseMatrix translation(3, 1);
    for (int r = 0; r < 3; ++r) {
        translation.data[r][0] = pose[static_cast<size_t>(r)][3];
    }
    return translation;
}

// `rotation` 3x3, `translation` 3x1.
inline RigidTransform transformOf(const DenseMatrix& rotation, const DenseMatrix& translation) {
    RigidTransform pose = identityTransform();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            pose[static_cast<size_t>(r)][static_cast<size_t>(c)] = rotation.data[r][c];
        }
        pose[static_cast<size_t>(r)][3] = translation.data[r][0];
    }
    return pose;
}

}  // namespace cloudreg
