"""cloudreg.align(grid_cache=...): the grid kept for the next alignment, in a cache folder of the test's own."""

import os

import numpy as np
import pytest

import cloudreg
from conftest import needs_open3d, rotation_about

pytestmark = needs_open3d


@pytest.fixture(autouse=True)
def cache_home(tmp_path, monkeypatch):
    """Every test's cache folder is its own, never the user's."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    monkeypatch.delenv("CLOUDREG_GRID_CACHE_MAX", raising=False)
    return tmp_path / "cache" / "cloudreg" / "grids"


@pytest.fixture(scope="module")
def nearby():
    rng = np.random.default_rng(7)
    model = rng.normal(size=(2000, 3)) * [3.0, 2.0, 1.0] + [10.0, 0.0, 5.0]
    picked = model[rng.choice(len(model), 600, replace=False)] + rng.normal(scale=0.01, size=(600, 3))
    return model, picked @ rotation_about([1, 2, 3], 5).T + [1.0, 2.0, 3.0]


QUICK = dict(points=200, grid_size=64, max_angle=20)


def test_auto_builds_once_then_reads_the_same_pose(nearby, cache_home):
    model, data = nearby
    first = cloudreg.align(model, data, grid_cache="auto", **QUICK)
    assert not first.grid_loaded and first.warnings == []
    assert [str(p) for p in cache_home.iterdir()] == [first.grid_cache]
    second = cloudreg.align(model, data, grid_cache="auto", **QUICK)
    assert second.grid_loaded and second.grid_cache == first.grid_cache
    assert second.transform.tobytes() == first.transform.tobytes()
    # One model point moved: a grid of its own.
    moved = model.copy()
    moved[5, 0] += 0.5
    other = cloudreg.align(moved, data, grid_cache="auto", **QUICK)
    assert not other.grid_loaded and other.grid_cache != first.grid_cache
    assert len(list(cache_home.iterdir())) == 2

    removed = cloudreg.clear_grid_cache()
    assert sorted(removed) == sorted([first.grid_cache, other.grid_cache])
    assert list(cache_home.iterdir()) == [] and cloudreg.clear_grid_cache() == []


def test_a_named_file_and_none(nearby, tmp_path, cache_home):
    model, data = nearby
    path = tmp_path / "grid.bin"
    first = cloudreg.align(model, data, grid_cache=path, **QUICK)
    assert first.grid_cache == str(path) and not first.grid_loaded
    assert cloudreg.align(model, data, grid_cache=str(path), **QUICK).grid_loaded
    none = cloudreg.align(model, data, **QUICK)
    assert none.grid_cache is None and not none.grid_loaded
    assert not cache_home.exists()


def test_the_bound_keeps_the_folder_small(nearby, cache_home, monkeypatch):
    model, data = nearby
    monkeypatch.setenv("CLOUDREG_GRID_CACHE_MAX", "1K")  # less than one grid of 64^3 cells
    with pytest.warns(UserWarning, match="larger than the grid cache's bound"):
        result = cloudreg.align(model, data, grid_cache="auto", **QUICK)
    assert not os.path.exists(result.grid_cache) and list(cache_home.iterdir()) == []


def test_a_folder_that_cannot_be_made_warns_once_and_aligns(nearby, tmp_path, monkeypatch):
    model, data = nearby
    plain = cloudreg.align(model, data, **QUICK)
    blocker = tmp_path / "not-a-folder"
    blocker.write_text("x")
    monkeypatch.setenv("XDG_CACHE_HOME", str(blocker))
    with pytest.warns(UserWarning, match="grid cache folder") as said:
        result = cloudreg.align(model, data, grid_cache="auto", **QUICK)
    assert len(said) == 1 and len(result.warnings) == 1
    assert result.grid_cache is None and result.transform.tobytes() == plain.transform.tobytes()


@pytest.mark.parametrize("value, error", [(b"auto", TypeError), (3, TypeError), ("", ValueError)])
def test_refused_values(nearby, value, error):
    with pytest.raises(error, match="grid_cache"):
        cloudreg.align(*nearby, grid_cache=value, **QUICK)


@pytest.mark.parametrize("kind", ["pipe", "device"])
def test_a_cache_that_is_no_regular_file_is_neither_waited_on_nor_replaced(nearby, tmp_path, kind):
    model, data = nearby
    if kind == "pipe":
        path = tmp_path / "grid.bin"
        os.mkfifo(path)
    else:
        path = "/dev/zero"
    mode = os.stat(path).st_mode
    plain = cloudreg.align(model, data, **QUICK)
    with pytest.warns(UserWarning, match="not a regular file") as said:
        result = cloudreg.align(model, data, grid_cache=str(path), **QUICK)
    assert len(said) == 2 and not result.grid_loaded
    assert os.stat(path).st_mode == mode
    assert result.transform.tobytes() == plain.transform.tobytes()


def test_a_killed_saves_temporary_is_swept_by_the_next_use(nearby, tmp_path):
    model, data = nearby
    ended = os.fork()
    if ended == 0:
        os._exit(0)
    os.waitpid(ended, 0)
    path = tmp_path / "grid.bin"
    killed = tmp_path / f"grid.bin.tmp-{ended}-0"
    mine = tmp_path / "grid.bin.tmp-notes"
    killed.write_bytes(b"half a grid")
    mine.write_bytes(b"a user's file")
    cloudreg.align(model, data, grid_cache=str(path), **QUICK)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["grid.bin", "grid.bin.tmp-notes"]
