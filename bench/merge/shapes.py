"""Real shapes, random poses and the randomised feature recipe shared by the
benchmark scripts (bench/align-vs-ransac, bench/merge-bench).

Import after setting OMP_NUM_THREADS: importing this starts Open3D.
"""

import math
import os
import sys

import numpy as np
import open3d as o3d

MODELS = "/usr/share/assimp/models"

# Shapes with one right answer: none has a rotation that maps it onto itself.
# The size is the bounding-box diagonal the shape is scaled to, in metres.
SHAPES = [
    # A standing cartoon pig: head, snout and curled tail at opposite ends;
    # only a mirror symmetry, which no rotation reproduces.
    ("wuson", "STL/Wuson.stl", 1.5),
    # A spider: head and a large abdomen at opposite ends, legs downwards.
    ("spider", "STL/Spider_binary.stl", 1.0),
    # A figure in a running pose: no symmetry at all.
    ("figure", "STL/3DSMaxExport.STL", 1.8),
]


def program_name():
    return os.path.basename(sys.argv[0]) or "bench"


def random_rotation(rng):
    """A uniformly distributed rotation (any axis, any angle up to 180)."""
    q = rng.normal(size=4)
    q /= np.linalg.norm(q)
    w, x, y, z = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
    ])


def rotation_angle(r):
    return math.degrees(math.acos(max(-1.0, min(1.0, (np.trace(r) - 1) / 2))))


def sample_surface(vertices, triangles, n, rng, with_triangles=False):
    """n points uniformly over the surface (area-weighted triangles), and
    with with_triangles the triangle of each."""
    a = vertices[triangles[:, 0]]
    b = vertices[triangles[:, 1]]
    c = vertices[triangles[:, 2]]
    area = 0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1)
    tri = rng.choice(len(triangles), size=n, p=area / area.sum())
    u = rng.random(n)
    v = rng.random(n)
    flip = u + v > 1
    u[flip] = 1 - u[flip]
    v[flip] = 1 - v[flip]
    pts = a[tri] + u[:, None] * (b[tri] - a[tri]) + v[:, None] * (c[tri] - a[tri])
    return (pts, tri) if with_triangles else pts


def load_shape(path, size):
    """The mesh's vertices centred on its bounding box's centre and scaled to
    that diagonal, and its triangles."""
    mesh = o3d.io.read_triangle_mesh(os.path.join(MODELS, path))
    vertices = np.asarray(mesh.vertices, dtype=float)
    triangles = np.asarray(mesh.triangles)
    if len(triangles) == 0:
        sys.exit(f"{program_name()}: cannot read a mesh from {MODELS}/{path};"
                 " is assimp-testmodels installed (CLOUDREG_WITH_BENCH=1 scripts/install-deps)?")
    lo, hi = vertices.min(0), vertices.max(0)
    vertices = (vertices - (lo + hi) / 2) * (size / np.linalg.norm(hi - lo))
    return vertices, triangles


def write_cloud(path, points):
    pc = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
    if path.endswith(".ply") or path.endswith(".pcd"):
        ok = o3d.io.write_point_cloud(path, pc, write_ascii=False)
    else:
        ok = o3d.io.write_point_cloud(path, pc)
    if not ok:
        sys.exit(f"{program_name()}: cannot write {path}")


def hash_name(s):
    """A stable small integer for a name (Python's hash() is salted)."""
    return sum((i + 1) * ord(c) for i, c in enumerate(s))


# ------------------------------------------------ the randomised recipe
#
# The usual voxel recipe of Open3D's users: at voxel v, normals (2v, 30),
# FPFH (5v, 100), RANSAC on feature matches (1.5v, ransac_n 3, edge-length
# 0.9 and distance 1.5v checkers, 100000 iterations, 0.999).

def features(pc, v):
    """The cloud down-sampled at v, with normals, and its FPFH features."""
    down = pc.voxel_down_sample(v)
    down.estimate_normals(o3d.geometry.KDTreeSearchParamHybrid(radius=2 * v, max_nn=30))
    fpfh = o3d.pipelines.registration.compute_fpfh_feature(
        down, o3d.geometry.KDTreeSearchParamHybrid(radius=5 * v, max_nn=100))
    return down, fpfh


def ransac_on_features(source, target, v):
    """RANSAC on the feature matches of two features() results: the
    registration result mapping source onto target."""
    reg = o3d.pipelines.registration
    (source_down, source_fpfh), (target_down, target_fpfh) = source, target
    return reg.registration_ransac_based_on_feature_matching(
        source_down, target_down, source_fpfh, target_fpfh, False, 1.5 * v,
        reg.TransformationEstimationPointToPoint(False), 3,
        [reg.CorrespondenceCheckerBasedOnEdgeLength(0.9),
         reg.CorrespondenceCheckerBasedOnDistance(1.5 * v)],
        reg.RANSACConvergenceCriteria(100000, 0.999))
