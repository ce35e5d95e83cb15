"""cloudreg.merge_scans: partial views of a blob placed in one frame, a box's view left out."""

import json
import os

import numpy as np
import pytest

import cloudreg

# Small grids and samples: a pair takes a second or two.
FAST = dict(grid_size=100, points=500)


def blob(count, rng):
    """Points of the tests' blob (tools/SyntheticSurface.h): a stretched sphere with lobes and a ripple."""
    d = rng.normal(size=(count, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    x, y, z = d.T

    def bump(bx, by, bz, height, spread):
        return height * np.exp(-((x - bx) ** 2 + (y - by) ** 2 + (z - bz) ** 2) / spread)

    r = (1.0 + bump(0.62, 0.31, 0.72, 0.5, 0.12) + bump(-0.55, 0.7, -0.45, 0.35, 0.05)
         + bump(0.1, -0.8, -0.6, 0.3, 0.03) + bump(-0.7, -0.4, 0.6, 0.25, 0.04) + bump(0.8, -0.3, -0.5, -0.2, 0.05)
         + 0.15 * x * y + 0.05 * np.sin(6.0 * z + 4.0 * x + 0.5) * np.cos(5.0 * y - 1.0)) / 1.1
    return np.stack([x * r, y * r * 0.62, z * r * 0.4], axis=1)


def rotation(rng):
    q = rng.normal(size=4)
    w, x, y, z = q / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


@pytest.fixture(scope="module")
def views():
    """Three views of the blob 29 degrees apart, each in a random pose, and a box; the true transforms into view 0's."""
    rng = np.random.default_rng(3)
    clouds, poses = [], []
    for k in range(3):
        direction = np.array([np.cos(0.5 * k), 0.5 * np.sin(1.0 * k), np.sin(0.5 * k)])
        points = blob(24000, rng)
        points = points[points @ direction >= -0.45]
        pose = np.eye(4)
        pose[:3, :3] = rotation(rng)
        pose[:3, 3] = rng.uniform(-2, 2, size=3)
        clouds.append(points @ pose[:3, :3].T + pose[:3, 3])
        poses.append(pose)
    half = np.array([0.8, 0.25, 0.15])
    box = rng.uniform(-1, 1, size=(12000, 3)) * half
    face = rng.integers(0, 3, size=len(box))
    box[np.arange(len(box)), face] = np.where(rng.random(len(box)) < 0.5, -1, 1) * half[face]
    clouds.append(box)
    truth = [poses[0] @ np.linalg.inv(p) for p in poses]
    return clouds, truth


def degrees(a, b):
    c = (np.trace(a[:3, :3].T @ b[:3, :3]) - 1) / 2
    return np.degrees(np.arccos(np.clip(c, -1, 1)))


def test_places_the_views_and_writes_what_the_program_writes(views, tmp_path):
    clouds, truth = views
    out = tmp_path / "merged"
    result = cloudreg.merge_scans(clouds, out=str(out), threads=4, **FAST)
    assert result.frame == 0
    assert result.status == 4  # the box is not placed
    for k in range(3):
        view = result.views[k]
        assert view.placed, view.reason
        assert degrees(view.transform, truth[k]) < 1.0
        centre = clouds[k].mean(axis=0)
        moved = view.transform[:3, :3] @ centre + view.transform[:3, 3]
        assert np.linalg.norm(moved - (truth[k][:3, :3] @ centre + truth[k][:3, 3])) < 0.005 * 2.3
    box = result.views[3]
    assert not box.placed and box.transform is None and box.reason
    assert [(e.source, e.target) for e in result.edges] == [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
    assert all(e.kept == (e.target != 3) for e in result.edges), [e.reason for e in result.edges]
    poses = json.loads((out / "poses.json").read_text())
    assert [v["placed"] for v in poses["views"]] == [True, True, True, False]
    assert np.array_equal(np.array(poses["views"][1]["transform"]), result.views[1].transform)
    for name in ("merged.ply", "picture.png", "edges/0-1/result.json"):
        assert (out / name).stat().st_size > 0


def test_refuses_a_view_it_cannot_read_before_any_work(views, tmp_path):
    clouds, _ = views
    with pytest.raises(ValueError, match="missing.ply"):
        cloudreg.merge_scans([clouds[0], str(tmp_path / "missing.ply")], out=str(tmp_path / "out"))
    assert not os.path.exists(tmp_path / "out")
    with pytest.raises(ValueError, match="at least two views"):
        cloudreg.merge_scans([clouds[0]])
    with pytest.raises(ValueError, match=r"clouds\[1\]"):
        cloudreg.merge_scans([clouds[0], np.zeros((4, 2))])
