"""The separation: a proven lower bound on the error of every pose turned more than an angle from the answer."""

import numpy as np
import pytest

import cloudreg
from conftest import angle_between, needs_open3d, rotation_about

@needs_open3d
def test_align_finds_the_examples_other_fit(example):
    # No time for the proof: what is left is the look for other fits, which runs whole.
    model, data, _ = example
    result = cloudreg.align(model, data, separation_time=0)
    separation = result.separation
    assert (separation.end, separation.proven, separation.ambiguous) == ("stopped early", False, False)
    assert separation.angle_deg == pytest.approx(10.0)
    # The example's wrong alignment is a flip, and fits far worse than the answer.
    runner_up = separation.runner_up
    assert runner_up.rotation_angle_deg == pytest.approx(179, abs=3)
    assert runner_up.mean_squared_error > 2 * result.mean_squared_error
    assert separation.lower_bound <= separation.goal
    assert separation.rms_lower_bound == pytest.approx(np.sqrt(separation.lower_bound))
    assert separation.exact_lower_bound is None  # not strict


def test_register_reports_the_engines_separation(small):
    # A quarter of the example's data on a coarse grid: a flip then fits within the grid's resolution.
    model, data, settings = small
    result = cloudreg.register(model, data, separation=True, **dict(settings, grid_size=60))
    separation = result.separation
    assert (separation.end, separation.proven, separation.ambiguous) == ("ambiguous", False, True)
    assert separation.angle == pytest.approx(np.radians(10.0))
    assert separation.runner_up_error < separation.goal
    assert separation.runner_up_angle > separation.angle
    assert separation.lower_bound <= separation.goal
    assert separation.exact_lower_bound == 0  # not strict


@pytest.fixture(scope="module")
def ellipsoid():
    """Two samplings of one ellipsoid's surface, the data turned by 40 degrees: a shape that a half turn about
    any axis maps onto itself, so that the flipped pose fits as well as the right one."""
    rng = np.random.default_rng(11)

    def surface(count):
        directions = rng.normal(size=(count, 3))
        return directions / np.linalg.norm(directions, axis=1, keepdims=True) * [3.0, 2.0, 1.0]

    return surface(3000), surface(800) @ rotation_about([1, 1, 0], 40).T


def trimmed_exact_error(model, data, transform, kept=0.9):
    """The mean squared distance from the moved data to their nearest model points, by brute force, over the
    closest `kept` of them."""
    moved = data @ transform[:3, :3].T + transform[:3, 3]
    nearest = np.min(((moved[:, None, :] - model[None, :, :]) ** 2).sum(axis=2), axis=1)
    return np.sort(nearest)[: int(kept * len(nearest))].mean()


@needs_open3d
def test_a_symmetric_shape_is_ambiguous(ellipsoid):
    model, data = ellipsoid
    result = cloudreg.align(model, data, points=300, grid_size=80)
    separation = result.separation
    assert (separation.end, separation.ambiguous, separation.proven) == ("ambiguous", True, False)
    runner_up = separation.runner_up
    # Measured here from the two transforms and the clouds themselves: the runner-up is the half turn, and
    # fits the whole data about as well as the answer does.
    # The runner-up's angle is from the proven answer, before the refinement on every point.
    turned = angle_between(result.proven_transform[:3, :3], runner_up.transform[:3, :3])
    assert turned == pytest.approx(180.0, abs=10.0)
    # Near a half turn an angle read from a trace resolves only hundredths of a degree.
    assert runner_up.rotation_angle_deg == pytest.approx(turned, abs=0.05)
    answer_fit = trimmed_exact_error(model, data, result.transform)
    assert trimmed_exact_error(model, data, runner_up.transform) == pytest.approx(answer_fit, rel=0.5)
    assert runner_up.rms_error == pytest.approx(np.sqrt(runner_up.mean_squared_error))
    np.testing.assert_array_equal(runner_up.transform[3], [0, 0, 0, 1])


@needs_open3d
def test_off_gives_none(small):
    model, data, settings = small
    assert cloudreg.register(model, data, **settings).separation is None  # off in the engine by default
    quick = dict(points=200, grid_size=64, max_angle=20)
    assert cloudreg.align(model, data, separation=False, **quick).separation is None


def test_progress_sees_the_separation_and_can_stop_it(small):
    model, data, settings = small
    events = []

    def progress(event):
        events.append(event)
        if event.get("stage") == "separation":
            raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="enough"):
        cloudreg.register(model, data, separation=True, progress=progress, **settings)
    last = events[-1]
    assert set(last) == {"stage", "rotation_cubes_processed", "error", "lower_bound", "goal", "seconds"}
    assert last["lower_bound"] <= last["goal"]
