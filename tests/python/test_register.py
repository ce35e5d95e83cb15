"""cloudreg.register and cloudreg.Model: the program's pose to the bit, and every layout of the same points alike."""

import concurrent.futures
import os
import pickle
import subprocess
import tracemalloc

import numpy as np
import pytest

import cloudreg
from conftest import EXAMPLES


def same_pose(a, b):
    return a.rotation.tobytes() == b.rotation.tobytes() and a.translation.tobytes() == b.translation.tobytes()


def test_example_gives_the_programs_pose_bit_for_bit(example, tmp_path):
    model, data, settings = example
    result = cloudreg.register(model, data, **settings)

    # The program's result file: its seven lines, the pose rounded to seven decimals.
    out = tmp_path / "result.txt"
    subprocess.run([os.environ["CLOUDREG_BINARY"], "model.txt", "data.txt", "0", "config.txt", str(out)],
                   cwd=EXAMPLES, check=True, stdout=subprocess.DEVNULL)
    lines = out.read_text().splitlines()
    expected = ["".join(f"{v:12.7f} " for v in row) for row in result.rotation]
    expected += [f"{v:12.7f} " for v in result.translation]
    assert lines[1:] == expected

    # The same registration through the program's own readers, every bit of the doubles.
    printed = subprocess.run([os.environ["CLOUDREG_PROGRAM_POSE"], "model.txt", "data.txt", "config.txt"],
                             cwd=EXAMPLES, check=True, capture_output=True, text=True).stdout.split("\n")
    rows = np.array([[float(v) for v in line.split()] for line in printed[:4]])
    assert rows[:3].tobytes() == result.rotation.tobytes()
    assert rows[3].tobytes() == result.translation.tobytes()
    error, bound = (np.float32(v) for v in printed[4].split())
    assert (np.float32(result.error), np.float32(result.proven_lower_bound)) == (error, bound)

    # What the example is known for: the tolerance met, the right pose.
    assert result.stopped_by == "tolerance_met"
    assert result.data_count == result.inlier_count == len(data)
    assert result.error - result.proven_lower_bound <= result.epsilon
    truth = np.array((EXAMPLES / "true-pose.txt").read_text().split()[1:], dtype=float)
    assert np.abs(result.rotation.ravel() - truth[:9]).max() < 0.02
    assert np.abs(result.translation - truth[9:]).max() < 0.02
    np.testing.assert_array_equal(result.transform[:3, :3], result.rotation)
    np.testing.assert_array_equal(result.transform[:3, 3], result.translation)
    np.testing.assert_array_equal(result.transform[3], [0, 0, 0, 1])
    assert "tolerance_met" in repr(result) and "0.9973345" in repr(result)


def layouts(points):
    """The same float32 coordinates as the engine must see them, in several layouts and dtypes."""
    padded = np.full((2 * len(points), 6), np.nan)  # the gaps are garbage the view must not read
    padded[::2, ::2] = points
    return {
        "float64": points.astype(np.float64),
        "fortran float64": np.asfortranarray(points, dtype=np.float64),
        "strided view": padded[::2, ::2],
        "negative strides": np.ascontiguousarray(points[::-1])[::-1],
        "nested lists": points.tolist(),
    }


@pytest.mark.parametrize("layout", ["float64", "fortran float64", "strided view", "negative strides", "nested lists"])
def test_every_layout_registers_as_float32(small, layout):
    model, data, settings = small
    reference = cloudreg.register(model, data, **settings)
    result = cloudreg.register(layouts(model)[layout], layouts(data)[layout], **settings)
    assert same_pose(result, reference)
    assert (result.error, result.proven_lower_bound, result.statistics) == (
        reference.error, reference.proven_lower_bound, reference.statistics)


def test_model_serves_two_clouds_as_register_does(small):
    model, data, settings = small
    search = {k: v for k, v in settings.items() if k not in ("grid_size", "expand_factor")}
    built = cloudreg.Model(model, grid_size=settings["grid_size"], expand_factor=settings["expand_factor"])
    assert built.size == len(model) and built.grid_size == settings["grid_size"]
    other = data[1::2].copy()
    first, second = built.register(data, **search), built.register(other, **search)
    assert same_pose(first, cloudreg.register(model, data, **settings))
    assert same_pose(second, cloudreg.register(model, other, **settings))
    assert (first.data_count, second.data_count) == (len(data), len(other))


def test_model_shared_by_two_python_threads(small):
    # The searches run without the interpreter's lock, side by side.
    model, data, settings = small
    search = {k: v for k, v in settings.items() if k not in ("grid_size", "expand_factor")}
    built = cloudreg.Model(model, grid_size=settings["grid_size"], expand_factor=settings["expand_factor"])
    clouds = [data, data[1::2].copy()]
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        together = list(pool.map(lambda cloud: built.register(cloud, threads=2, **search), clouds))
    alone = [built.register(cloud, **search) for cloud in clouds]
    assert all(same_pose(a, b) for a, b in zip(together, alone))


@pytest.mark.parametrize("old, new", [("child_bound_at_least_parent", "parent_bound"), ("multi_start_icp", "multi_start")])
def test_older_names_of_search_changes_still_reach_the_engine(small, old, new):
    model, data, settings = small
    with pytest.warns(DeprecationWarning, match=f"{old} is now called {new}"):
        by_old = cloudreg.register(model, data, **{old: True}, **settings)
    by_new = cloudreg.register(model, data, **{new: True}, **settings)
    assert same_pose(by_old, by_new) and by_old.statistics == by_new.statistics


def test_a_result_is_handed_on_never_changed(small):
    model, data, settings = small
    result = cloudreg.register(model, data, **settings)
    assert type(result) is cloudreg.Result and type(result.statistics) is cloudreg.Statistics
    with pytest.raises(AttributeError):
        result.error = 0.0
    with pytest.raises(AttributeError):
        result.statistics.grid_lookups = 0
    with pytest.raises(ValueError, match="read-only"):
        result.rotation[0, 0] = 2.0
    assert result.rotation.tobytes() == result.transform[:3, :3].tobytes()
    # To another process, as multiprocessing hands it on.
    copied = pickle.loads(pickle.dumps(result))
    assert same_pose(copied, result) and copied.statistics == result.statistics


def test_thread_count_changes_no_bit(small):
    model, data, settings = small
    one = cloudreg.register(model, data, **dict(settings, threads=1))
    many = cloudreg.register(model, data, **dict(settings, threads=4))
    assert same_pose(one, many) and one.statistics == many.statistics


def test_trimmed_search_counts_only_the_inliers(small):
    model, data, settings = small
    result = cloudreg.register(model, data, **dict(settings, trim_fraction=0.2))
    assert result.inlier_count == int(np.float32(1 - np.float32(0.2)) * len(data))
    assert result.epsilon == pytest.approx(np.float32(settings["mse_threshold"]) * result.inlier_count, rel=1e-6)


def test_strict_reaches_the_engine():
    # A shifted part of the model, rotations within 0.1 rad: a search of a hundredth of a second.
    model = np.random.default_rng(7).normal(size=(2000, 3)) * [0.4, 0.25, 0.1]
    data = model[:500] + [0.05, 0.0, 0.0]
    search = dict(rotation_min=(-0.1, -0.1, -0.1), rotation_width=0.2)
    plain = cloudreg.register(model, data, grid_size=64, **search)
    assert plain.strict_margin == plain.exact_error == plain.exact_lower_bound == 0
    strict = cloudreg.Model(model, grid_size=64).register(data, strict=True, **search)
    assert strict.strict_margin > 0
    assert 0 <= strict.exact_lower_bound <= strict.exact_error


def test_a_million_float64_points_are_converted_without_a_copy_in_numpy():
    # tracemalloc sees every array NumPy allocates; the one conversion goes
    # straight into the engine's own points, which it does not see.
    rng = np.random.default_rng(3)
    points = np.asfortranarray(rng.uniform(-1, 1, (1_000_000, 3)))
    tracemalloc.start()
    try:
        model = cloudreg.Model(points, grid_size=20)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert model.size == 1_000_000
    assert peak < 1_000_000  # a copy of the array would be 12 MB at least
