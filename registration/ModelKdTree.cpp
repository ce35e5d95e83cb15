#include "registration/ModelKdTree.h"

#include <cstdint>

#include <nanoflann.hpp>

#include "registration/PointCloudAdaptor.h"

namespace cloudreg {

namespace {

// Squared Euclidean distance for the kd-tree. The library's own L2 metric
// would sum the squares itself; routing the full distance through the
// adaptor keeps the one definition of a point-to-point distance (x, y, z
// squares summed in that order, in single precision) in PointCloudAdaptor.
// accum_dist is the per-axis term the tree uses for its cell bounds.
struct AdaptorSquaredDistance {
    using ElementType = float;
    using DistanceType = float;

    const PointCloudAdaptor& data_source;

    explicit AdaptorSquaredDistance(const PointCloudAdaptor& source) : data_source(source) {}

    float evalMetric(const float* query, uint32_t idx, size_t size) const {
        return data_source.kdtree_distance(query, idx, size);
    }

    template <typename U, typename V>
    float accum_dist(const U a, const V b, size_t) const {
        const float d = static_cast<float>(a) - static_cast<float>(b);
        return d * d;
    }
};

using TreeIndex = nanoflann::KDTreeSingleIndexAdaptor<AdaptorSquaredDistance, PointCloudAdaptor, 3, uint32_t>;

constexpr size_t kMaxLeafSize = 10;

const nanoflann::SearchParams kSearchParams(32, 0.0f, true);

}  // namespace

// The library stays out of every header: the adaptor and the tree live here.
struct ModelKdTree::Tree {
    PointCloudAdaptor cloud;
    TreeIndex index;

    // Constructing the index builds it: point order, bounding box from the
    // points (the adaptor declines to give one) and the split into leaves.
    Tree(const Point3* points, size_t count)
        : cloud{points, count}, index(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(kMaxLeafSize)) {}
};

ModelKdTree::ModelKdTree(const Point3* points, size_t count) : tree_(std::make_unique<Tree>(points, count)) {}

ModelKdTree::~ModelKdTree() = default;

const Point3* ModelKdTree::points() const { return tree_->cloud.points; }

size_t ModelKdTree::size() const { return tree_->cloud.count; }

void ModelKdTree::nearest(const float* query, size_t& index, float& squaredDistance) const {
    index = 0;
    squaredDistance = 0.0f;
    nanoflann::KNNResultSet<float> result(1);
    result.init(&index, &squaredDistance);  // starts the distance at the largest finite float
    tree_->index.findNeighbors(result, query, kSearchParams);
}

}  // namespace cloudreg
