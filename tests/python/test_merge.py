"""cloudreg.merge_scans: partial views of a blob, through the batch's pairs into the program's outputs."""

import json
import os

import numpy as np
import pytest

import cloudreg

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
    """Two views of the blob 29 degrees apart, each in a random pose of its own."""
    rng = np.random.default_rng(3)
    clouds = []
    for k in range(2):
        direction = np.array([np.cos(0.5 * k), 0.5 * np.sin(1.0 * k), np.sin(0.5 * k)])
        points = blob(24000, rng)
        points = points[points @ direction >= -0.45]
        clouds.append(points @ rotation(rng).T + rng.uniform(-2, 2, size=3))
    return clouds


# A proof cut short by a tiny cube budget keeps the pair to a second; its edge
# is then not trusted, and no view is placed at a guess. (The placement
# through proven edges is tests/merge's, on the stage's own interface.)
def test_writes_what_the_program_writes_and_places_nothing_unproven(views, tmp_path):
    path = tmp_path / "second.xyz"
    np.savetxt(path, views[1], fmt="%.17g")
    out = tmp_path / "merged"
    result = cloudreg.merge_scans([views[0], str(path)], out=str(out), threads=2, points=300, separation_cubes=4)
    assert (result.frame, result.status) == (None, 4)
    assert [(v.file, v.placed, v.transform, v.reason) for v in result.views] == [
        ("", False, None, "no trusted edge reaches it"), (str(path), False, None, "no trusted edge reaches it")]
    [edge] = result.edges
    assert (edge.source, edge.target, edge.kept, edge.pruned) == (0, 1, False, False)
    assert edge.reason.startswith("separation not proven"), edge.reason
    assert edge.transform.shape == (4, 4) and edge.fitness > 0.9
    poses = json.loads((out / "poses.json").read_text())
    assert poses["edges"][0]["reason"] == edge.reason
    assert poses["settings"]["separation_cubes"] == 4
    assert np.array_equal(np.array(poses["edges"][0]["transform"]), edge.transform)
    report = json.loads((out / "edges/0-1/result.json").read_text())
    assert report["separation"]["proven"] is False
    for name in ("merged.ply", "picture.png"):
        assert (out / name).is_file()


# Each pair's search cut short, as the program's --pair-time-limit cuts it
# (a tolerance no search meets soon): the pair stopped early, its separation
# not run, its edge not trusted.
def test_a_pair_time_limit_stops_each_search_and_skips_its_separation(views, tmp_path):
    out = tmp_path / "merged"
    result = cloudreg.merge_scans(views, out=str(out), threads=2, points=300, tolerance=1e-6, picture=False,
                                  pair_time_limit=0.3)
    [edge] = result.edges
    assert (edge.status, edge.kept, result.frame) == (3, False, None), edge.reason
    report = json.loads((out / "edges/0-1/result.json").read_text())
    assert (report["stopped_by"], report["separation"]) == ("time limit", None)
    assert report["settings"]["search_time_limit"] == 0.3
    assert json.loads((out / "poses.json").read_text())["settings"]["pair_time_limit"] == 0.3


def test_refuses_a_view_it_cannot_read_before_any_work(views, tmp_path):
    clouds = views
    with pytest.raises(ValueError, match="missing.ply"):
        cloudreg.merge_scans([clouds[0], str(tmp_path / "missing.ply")], out=str(tmp_path / "out"))
    assert not os.path.exists(tmp_path / "out")
    with pytest.raises(ValueError, match="at least two views"):
        cloudreg.merge_scans([clouds[0]])
    with pytest.raises(ValueError, match=r"clouds\[1\]"):
        cloudreg.merge_scans([clouds[0], np.zeros((4, 2))])
    with pytest.raises(ValueError, match="pair_time_limit"):
        cloudreg.merge_scans(clouds, pair_time_limit=0)


# The pairs on a Dask cluster: the same edges, bit for bit, as on this machine.
def test_a_cluster_aligns_the_same_edges(views):
    distributed = pytest.importorskip("distributed")
    proof = dict(threads=2, points=300, separation_cubes=4)
    here = cloudreg.merge_scans(views, **proof)
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, resources={"threads": 2},
                                  dashboard_address=None) as local, distributed.Client(local) as client:
        there = cloudreg.merge_scans(views, client=client, **proof)
    assert [(e.source, e.target, e.status, e.reason) for e in there.edges] == [
        (e.source, e.target, e.status, e.reason) for e in here.edges]
    assert np.array_equal(there.edges[0].transform, here.edges[0].transform)
    assert (there.frame, there.status) == (here.frame, here.status)
