"""Open3D's multiway registration pipeline on a set of view files, as its
users put it together.

Every view down-sampled at one voxel v (the median of the views'
bounding-box diagonals / 30, the pairwise benchmark's rule), with normals and
FPFH features; every pair (i, j), i < j, aligned by RANSAC on the feature
matches and point-to-point ICP (0.4v, at most icp_iterations) on the full
views, with the information matrix from the points within 0.4v. A pose graph
over the pairs: the odometry edges (j = i + 1) certain, their chain giving
the starting poses; the others uncertain loop closures, left out (as Open3D's
reconstruction system leaves them out) when RANSAC found nothing or fewer
than 30 % of the smaller view's points lie within 0.4v after ICP. Then
global_optimization with Levenberg-Marquardt and its line process (edge
prune threshold 0.25, loop-closure preference 1, reference node 0), which
drops the loop closures it finds inconsistent.
"""

import statistics
import time

import numpy as np
import open3d as o3d

from shapes import features, ransac_on_features

OVERLAP_FLOOR = 0.3


def merge(files, icp_iterations=200):
    """The pipeline from reading the files to the optimised poses: a dict of
    the wall seconds, the transforms (each from view i's file into view 0's
    coordinates: every view is placed), the pairs aligned, and the edges
    kept, pruned and left out."""
    reg = o3d.pipelines.registration
    start = time.perf_counter()
    clouds = [o3d.io.read_point_cloud(f) for f in files]
    v = statistics.median(
        float(np.linalg.norm(np.asarray(c.get_max_bound()) - np.asarray(c.get_min_bound()))) for c in clouds) / 30.0
    feats = [features(c, v) for c in clouds]
    graph = reg.PoseGraph()
    odometry = np.eye(4)
    graph.nodes.append(reg.PoseGraphNode(odometry))
    left_out = 0
    n = len(clouds)
    for i in range(n):
        for j in range(i + 1, n):
            ransac = ransac_on_features(feats[i], feats[j], v)
            icp = reg.registration_icp(clouds[i], clouds[j], 0.4 * v, ransac.transformation,
                                       reg.TransformationEstimationPointToPoint(),
                                       reg.ICPConvergenceCriteria(max_iteration=icp_iterations))
            info = reg.get_information_matrix_from_point_clouds(clouds[i], clouds[j], 0.4 * v,
                                                                icp.transformation)
            t = np.asarray(icp.transformation)
            if j == i + 1:
                odometry = t @ odometry
                graph.nodes.append(reg.PoseGraphNode(np.linalg.inv(odometry)))
                graph.edges.append(reg.PoseGraphEdge(i, j, t, info, uncertain=False))
            elif (ransac.fitness == 0
                  or info[5, 5] / min(len(clouds[i].points), len(clouds[j].points)) < OVERLAP_FLOOR):
                left_out += 1
            else:
                graph.edges.append(reg.PoseGraphEdge(i, j, t, info, uncertain=True))
    before = len(graph.edges)
    reg.global_optimization(
        graph, reg.GlobalOptimizationLevenbergMarquardt(), reg.GlobalOptimizationConvergenceCriteria(),
        reg.GlobalOptimizationOption(max_correspondence_distance=0.4 * v, edge_prune_threshold=0.25,
                                     preference_loop_closure=1.0, reference_node=0))
    wall = time.perf_counter() - start
    return dict(wall=wall, transforms=[np.asarray(node.pose).copy() for node in graph.nodes],
                pairs=n * (n - 1) // 2, kept=len(graph.edges), pruned=before - len(graph.edges), left_out=left_out, voxel=v)
