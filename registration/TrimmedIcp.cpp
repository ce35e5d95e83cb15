#include "registration/TrimmedIcp.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "matrix/RigidMatrices.h"

namespace cloudreg {

namespace {

// q = R p + t in single precision, each row summed left to right and the
// translation added last; the grid scoring of the searches moves points the
// same way, so the order is kept exactly.
inline void movePoint(const float (&r)[3][3], const float (&t)[3], const Point3& p, float (&q)[3]) {
    for (int row = 0; row < 3; ++row) {
        q[row] = ((r[row][0] * p.x + r[row][1] * p.y) + r[row][2] * p.z) + t[row];
    }
}

// H = B'^T A', where A' and B' are the kept model and data rows (`model`
// and `data`, K x 3) less their centroids. Computed as the matrix algebra
// spells it, ones(K) * centroid subtracted from every row and the transpose
// multiplied in, but without the five K-row temporaries: each element of H is
// still its own sum from 0.0 over k in increasing order, of the same
// products of the same differences, and "ones(K) * centroid" still
// contributes 0.0 + 1.0 * c, which is c except that it turns -0 into +0.
void covarianceOfCentred(const DenseMatrix& model, const DenseMatrix& data, const DenseMatrix& modelCentroid,
                         const DenseMatrix& dataCentroid, int keptRows, DenseMatrix& covariance) {
    double modelShift[3];
    double dataShift[3];
    for (int col = 0; col < 3; ++col) {
        modelShift[col] = 0.0 + 1.0 * modelCentroid.data[0][col];
        dataShift[col] = 0.0 + 1.0 * dataCentroid.data[0][col];
    }
    double sums[3][3] = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
    for (int k = 0; k < keptRows; ++k) {
        const double* modelRow = model.data[k];
        const double* dataRow = data.data[k];
        const double centredModel[3] = {modelRow[0] - modelShift[0], modelRow[1] - modelShift[1],
                                        modelRow[2] - modelShift[2]};
        for (int i = 0; i < 3; ++i) {
            const double centredData = dataRow[i] - dataShift[i];
            for (int j = 0; j < 3; ++j) {
                sums[i][j] += centredData * centredModel[j];
            }
        }
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            covariance.data[i][j] = sums[i][j];
        }
    }
}

// Points a block of the nearest-point queries holds when they are spread
// over threads: a few hundred microseconds of searches, far more than a
// hand-out costs.
constexpr uint32_t kQueryBlock = 128;

}  // namespace

static_assert(sizeof(Correspondence) == 16, "a correspondence record is 16 bytes");

int compareCorrespondences(const void* a, const void* b) {
    const Correspondence* first = static_cast<const Correspondence*>(a);
    const Correspondence* second = static_cast<const Correspondence*>(b);
    // Never 0: equal distances are ordered however the sort leaves them.
    return first->squaredDistance > second->squaredDistance ? 1 : -1;
}

int TrimmedIcp::run(const Point3* points, uint32_t count, DenseMatrix& rotation, DenseMatrix& translation,
                    uint32_t iterationLimit, float threshold) const {
    const uint32_t n = count;

    const uint32_t kept = count > static_cast<uint32_t>(INT32_MAX) ? 0 : std::min(inlierCount, count);

    // With no kept pair there is nothing to fit, and the centroid division
    // below would be by zero; with no model points there is nothing to pair
    // with. The pose is left as given in both cases.
    int svdFailures = 0;
    if (kept == 0 || tree_.size() == 0) {
        return svdFailures;
    }
    const Point3* modelPoints = tree_.points();

    const int keptRows = static_cast<int>(kept);
    std::vector<Correspondence> records(n);
    DenseMatrix modelRows(keptRows, 3);  // A: kept model points
    DenseMatrix dataRows(keptRows, 3);   // B: kept data points, moved by the pose
    DenseMatrix modelSum(1, 3);
    DenseMatrix dataSum(1, 3);

    // The 3 x 3 algebra of an iteration; the SVD refills its outputs in place.
    DenseMatrix covariance(3, 3);
    DenseMatrix u;
    DenseMatrix w;
    DenseMatrix v;

    float previousError = -1.0f;  // never > 0, so the first iteration always updates the pose

    for (uint32_t iteration = 0; iteration < iterationLimit; ++iteration) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            break;
        }
        float r[3][3];
        float t[3];
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 3; ++col) {
                r[row][col] = static_cast<float>(rotation.data[row][col]);
            }
            t[row] = static_cast<float>(translation.data[row][0]);
        }

        const auto pairPoints = [&](uint32_t first, uint32_t end) {
            for (uint32_t i = first; i < end; ++i) {
                float q[3];
                movePoint(r, t, points[i], q);
                size_t nearest = 0;
                float squaredDistance = 0.0f;
                tree_.nearest(q, nearest, squaredDistance);
                records[i] = Correspondence{static_cast<double>(squaredDistance), static_cast<int32_t>(i),
                                            static_cast<int32_t>(nearest)};
            }
        };
        if (runner != nullptr && runner->threads() > 1 && n > kQueryBlock) {
            const int blocks = static_cast<int>((n + kQueryBlock - 1) / kQueryBlock);
            runner->forEach(blocks, [&](int block) {
                const uint32_t first = static_cast<uint32_t>(block) * kQueryBlock;
                pairPoints(first, std::min(n, first + kQueryBlock));
            });
        } else {
            pairPoints(0, n);
        }

        // glibc's qsort merges, so equal distances keep data order; nothing
        // depends on that, since the comparison never reports equality.
        if (trimEnabled) {
            std::qsort(records.data(), n, sizeof(Correspondence), compareCorrespondences);
        }

        for (int col = 0; col < 3; ++col) {
            modelSum.data[0][col] = 0.0;
            dataSum.data[0][col] = 0.0;
        }
        float error = 0.0f;
        for (int k = 0; k < keptRows; ++k) {
            const Correspondence& pair = records[static_cast<size_t>(k)];
            const Point3& model = modelPoints[pair.modelIndex];
            modelRows.data[k][0] = static_cast<double>(model.x);
            modelRows.data[k][1] = static_cast<double>(model.y);
            modelRows.data[k][2] = static_cast<double>(model.z);

            // Recomputed rather than stored during the queries: the same
            // single-precision formula gives the same point.
            float q[3];
            movePoint(r, t, points[pair.dataIndex], q);
            for (int col = 0; col < 3; ++col) {
                dataRows.data[k][col] = static_cast<double>(q[col]);
                modelSum.data[0][col] += modelRows.data[k][col];
                dataSum.data[0][col] += dataRows.data[k][col];
            }
            // Each pair is added in double and the running error rounded back
            // to single precision after every step.
            error = static_cast<float>(static_cast<double>(error) + pair.squaredDistance);
        }

        // Both sides in single precision. A growing error makes the left side
        // negative and stops at once, keeping the pose just measured.
        if (previousError > 0.0f && (previousError - error) < static_cast<float>(kept) * threshold) {
            break;
        }
        previousError = error;

        const double divisor = static_cast<double>(kept);
        const DenseMatrix modelCentroid = modelSum / divisor;
        const DenseMatrix dataCentroid = dataSum / divisor;
        covarianceOfCentred(modelRows, dataRows, modelCentroid, dataCentroid, keptRows, covariance);
        svdFailures += covariance.svd(u, w, v);

        // The best orthogonal fit V U^T may be a reflection; its determinant
        // (along the first row, each term rounded to float, summed in float)
        // is close to +1 or -1 and flips the last singular direction when -1.
        const DenseMatrix fit = v * u.transpose();
        double* const* m = fit.data;
        const float first = static_cast<float>((m[1][1] * m[2][2] - m[2][1] * m[1][2]) * m[0][0]);
        const float second = static_cast<float>(-(m[1][0] * m[2][2] - m[2][0] * m[1][2]) * m[0][1]);
        const float third = static_cast<float>((m[1][0] * m[2][1] - m[2][0] * m[1][1]) * m[0][2]);
        const float determinant = (second + first) + third;

        DenseMatrix correction = DenseMatrix::identity3();
        correction.data[2][2] = static_cast<double>(determinant);
        const DenseMatrix rotationStep = (v * correction) * u.transpose();
        const DenseMatrix translationStep = modelCentroid.transpose() - rotationStep * dataCentroid.transpose();

        rotation = rotationStep * rotation;
        translation = rotationStep * translation + translationStep;
    }
    return svdFailures;
}

int TrimmedIcp::run(const Point3* points, uint32_t count, RigidTransform& pose, uint32_t iterationLimit,
                    float threshold) const {
    DenseMatrix rotation = rotationMatrixOf(pose);
    DenseMatrix translation = translationMatrixOf(pose);
    const int svdFailures = run(points, count, rotation, translation, iterationLimit, threshold);
    pose = transformOf(rotation, translation);
    return svdFailures;
}

}  // namespace cloudreg
