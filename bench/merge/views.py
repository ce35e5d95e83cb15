"""Sets of partial views of a real shape with known poses, and the placement
errors of a merge against them.

A view is the half of the surface facing one direction (the points whose
triangle's outward normal has a positive component along it; self-occlusion
is not modelled), sampled anew for each view, with Gaussian noise on each
coordinate and moved by a random rigid pose. The directions go once around
the figure's vertical axis at even steps, tilted alternately above and
below its waist, the order in which a scanner walked around it would take
them, so that consecutive views are neighbours.
"""

import json
import math
import os

import numpy as np

from shapes import SHAPES, hash_name, load_shape, random_rotation, rotation_angle, sample_surface, write_cloud

FIGURE_HEIGHT = 1.7      # metres, along the figure's longest principal axis
NOISE = 0.002            # metres, standard deviation per coordinate
TILT = 20.0              # degrees above and below the horizontal
# The foreign view: the pig, at its size in the pairwise benchmark.
FOREIGN = "wuson"

# Right placement: within this rotation (degrees) and this translation (%
# of the figure's bounding-box diagonal) of the truth.
RIGHT_DEGREES = 1.0
RIGHT_PERCENT = 0.5


def stood_up(vertices, triangles, height):
    """The mesh turned so that its principal axes (of the surface, by area)
    are x, y, z with the longest along z, centred on its bounding box and
    scaled to that height along z."""
    a, b, c = (vertices[triangles[:, k]] for k in range(3))
    area = 0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1)
    centroid = (a + b + c) / 3
    mean = (area[:, None] * centroid).sum(0) / area.sum()
    d = centroid - mean
    _, axes = np.linalg.eigh((area[:, None, None] * d[:, :, None] * d[:, None, :]).sum(0))
    if np.linalg.det(axes) < 0:
        axes[:, 0] = -axes[:, 0]
    v = vertices @ axes
    lo, hi = v.min(0), v.max(0)
    return (v - (lo + hi) / 2) * (height / (hi[2] - lo[2])), triangles


def facing_half(vertices, triangles, direction, n, rng):
    """About n points of the part of the surface whose outward normal faces
    the direction, from a uniform sample of 2n over the whole surface."""
    pts, tri = sample_surface(vertices, triangles, 2 * n, rng, with_triangles=True)
    a, b, c = (vertices[triangles[tri, k]] for k in range(3))
    return pts[np.cross(b - a, c - a) @ direction > 0]


def view_directions(n, rng):
    """n unit vectors once around z at even steps from a random start,
    alternately TILT degrees above and below the horizontal."""
    start = rng.uniform(0, 2 * math.pi)
    out = []
    for k in range(n):
        azimuth = start + 2 * math.pi * k / n
        tilt = math.radians(TILT if k % 2 == 0 else -TILT)
        out.append(np.array([math.cos(tilt) * math.cos(azimuth), math.cos(tilt) * math.sin(azimuth),
                             math.sin(tilt)]))
    return out


def random_pose(rng, centre):
    """A random rotation about the centre, then the whole moved 1 to 4 m away
    in a random direction: the 4x4 transform from the shape's coordinates
    into the view file's."""
    r = random_rotation(rng)
    direction = rng.normal(size=3)
    offset = direction / np.linalg.norm(direction) * rng.uniform(1.0, 4.0)
    t = np.eye(4)
    t[:3, :3] = r
    t[:3, 3] = centre + offset - r @ centre
    return t


def make_set(out_dir, count, foreign, points, seed):
    """Writes count views of the figure (and with foreign one of the pig,
    last) as binary PLY files into out_dir, and truth.json beside them;
    returns the set: a dict of the files, each view's true pose (shape ->
    file), its points' centre in its file and whether it is foreign, and the
    figure's size (bounding-box diagonal, metres)."""
    os.makedirs(out_dir, exist_ok=True)
    # Views of an earlier, larger set would be left beside these.
    for old in os.listdir(out_dir):
        if old.startswith("view-") and old.endswith(".ply"):
            os.remove(os.path.join(out_dir, old))
    shapes = {name: (path, size) for name, path, size in SHAPES}
    figure = stood_up(*load_shape(shapes["figure"][0], 1.0), FIGURE_HEIGHT)
    size = float(np.linalg.norm(figure[0].max(0) - figure[0].min(0)))
    rng = np.random.default_rng([hash_name("merge-views"), count, seed])
    directions = view_directions(count, rng)
    plan = [("figure", figure, d) for d in directions]
    if foreign:
        plan.append((FOREIGN, load_shape(*shapes[FOREIGN]), random_rotation(rng)[:, 0]))
    views = []
    for index, (name, (vertices, triangles), direction) in enumerate(plan):
        pts = facing_half(vertices, triangles, direction, points, rng)
        pts = pts + rng.normal(scale=NOISE, size=pts.shape)
        pose = random_pose(rng, np.zeros(3))
        moved = pts @ pose[:3, :3].T + pose[:3, 3]
        path = os.path.join(out_dir, f"view-{index:02d}-{name}.ply")
        write_cloud(path, moved)
        views.append(dict(file=path, shape=name, foreign=name != "figure", points=len(moved),
                          direction=direction.tolist(), pose=pose.tolist(), centre=moved.mean(0).tolist()))
    result = dict(views=views, size=size, height=FIGURE_HEIGHT, noise=NOISE, seed=seed)
    with open(os.path.join(out_dir, "truth.json"), "w") as f:
        json.dump(result, f, indent=1)
    return result


def placement(view_set, found, frame=None):
    """Per view, the error of the found placements (a list in the views'
    order of 4x4 transforms, each from the view's file into one common frame,
    or None for a view left unplaced) against the truth, relative to one
    placed figure view: the frame's (index frame) or, when more views are
    right relative to another, that one, so that one view put wrong counts
    once and not against all the others. A dict per view: placed, rotation
    error (degrees), translation error (% of the size: how far the view's
    centre is put from where the truth puts it) and right, with None errors
    for a foreign or unplaced view or when no figure view is placed; and
    the index of the view the errors are relative to."""
    views = view_set["views"]
    anchors = [i for i, v in enumerate(views) if not v["foreign"] and found[i] is not None]
    anchors.sort(key=lambda i: i != frame)
    best, best_ref = None, None
    for ref in anchors:
        rows = relative_errors(view_set, found, ref)
        if best is None or sum(r["right"] for r in rows) > sum(r["right"] for r in best):
            best, best_ref = rows, ref
    if best is None:
        best = relative_errors(view_set, found, None)
    return best, best_ref


def relative_errors(view_set, found, ref):
    views = view_set["views"]
    rows = []
    for i, view in enumerate(views):
        row = dict(placed=found[i] is not None, foreign=view["foreign"], rotation=None, translation=None,
                   right=False)
        if ref is not None and row["placed"] and not view["foreign"]:
            # Into the reference view's file: found inv(F_ref) F_i, true
            # T_ref inv(T_i).
            f = np.linalg.solve(np.asarray(found[ref], float), np.asarray(found[i], float))
            t = np.asarray(views[ref]["pose"]) @ np.linalg.inv(np.asarray(view["pose"]))
            c = np.asarray(view["centre"])
            row["rotation"] = rotation_angle(f[:3, :3].T @ t[:3, :3])
            shift = (f[:3, :3] @ c + f[:3, 3]) - (t[:3, :3] @ c + t[:3, 3])
            row["translation"] = 100.0 * float(np.linalg.norm(shift)) / view_set["size"]
            row["right"] = row["rotation"] <= RIGHT_DEGREES and row["translation"] <= RIGHT_PERCENT
        rows.append(row)
    return rows
