"""cloudreg.align's refinement on every point and its data scale, in the caller's units."""

import numpy as np
import pytest

import cloudreg
from conftest import EXAMPLES, angle_between, needs_open3d

pytestmark = needs_open3d


@pytest.fixture(scope="module")
def small():
    """The example's two samplings of one surface, a third of its data, with the transform that truly
    maps the data onto the model."""
    model = np.loadtxt(EXAMPLES / "model.txt", skiprows=1)
    data = np.loadtxt(EXAMPLES / "data.txt", skiprows=1)[::3].copy()
    true_pose = np.array((EXAMPLES / "true-pose.txt").read_text().split()[1:], dtype=float)
    truth = np.eye(4)
    truth[:3, :3], truth[:3, 3] = true_pose[:9].reshape(3, 3), true_pose[9:]
    return model, data, truth


def test_the_answer_is_the_refined_pose_beside_the_proven_one(small):
    model, data, truth = small
    result = cloudreg.align(model, data, points=300, grid_size=80)
    refined = result.refinement
    assert refined is not None and refined.accepted and refined.refusal is None
    assert np.array_equal(result.transform, refined.transform)
    assert not np.array_equal(result.transform, result.proven_transform)
    assert refined.points == len(data) and 0.9 < refined.fitness <= 1.0
    assert refined.moved_deg < result.separation.angle_deg
    # Nearer the truth than the grid's resolution lets the proven pose come.
    refined_error = angle_between(result.rotation, truth[:3, :3])
    assert refined_error < 0.2 and refined_error < angle_between(result.proven_transform[:3, :3], truth[:3, :3])
    assert "refinement=AlignRefinement(accepted=True" in repr(result)
    off = cloudreg.align(model, data, points=300, grid_size=80, refine=False)
    assert off.refinement is None and np.array_equal(off.transform, off.proven_transform)
    assert np.array_equal(off.proven_transform, result.proven_transform)


def test_data_in_millimetres_are_named_and_scaled(small):
    model, data, truth = small
    millimetres = 1000.0 * data
    # Said before the search starts; a search of clouds in different units
    # is long and worth nothing, so this one is stopped at its first event.
    class Stop(Exception):
        pass

    def stop(event):
        raise Stop()

    with pytest.warns(UserWarning, match=r"model in metres, give data_scale=0\.001 to align them"):
        with pytest.raises(Stop):
            cloudreg.align(model, millimetres, points=300, grid_size=80, progress=stop)
    result = cloudreg.align(model, millimetres, points=300, grid_size=80, data_scale=0.001)
    assert not any("model's size" in warning for warning in result.warnings), result.warnings
    # The transform takes the file's millimetres: its 3 x 3 is 0.001 times the rotation.
    assert angle_between(1000.0 * result.transform[:3, :3], truth[:3, :3]) < 0.5
    moved = millimetres @ result.transform[:3, :3].T + result.transform[:3, 3]
    expected = data @ truth[:3, :3].T + truth[:3, 3]
    assert np.abs(moved - expected).max() < 0.01 * np.ptp(model, axis=0).max()


@pytest.mark.parametrize("options, name", [
    (dict(data_scale=0.0), "data_scale"),
    (dict(data_scale=float("nan")), "data_scale"),
    (dict(refine_points=0), "refine_points"),
])
def test_refused_refinement_and_scale_settings(small, options, name):
    model, data, _ = small
    with pytest.raises(ValueError, match=f"^{name}: "):
        cloudreg.align(model, data, points=100, grid_size=40, **options)
