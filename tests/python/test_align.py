"""cloudreg.align: clouds in millimetres, far from the origin and turned, come out in those units."""

import subprocess
import sys

import numpy as np
import pytest

import cloudreg
from conftest import EXAMPLES, angle_between, needs_open3d, rotation_about

pytestmark = needs_open3d


@pytest.fixture(scope="module")
def scans(example):
    """The example's two samplings of one surface in millimetres: the model 5 m from the origin, the
    data turned by 130 degrees and put elsewhere; with the transform that truly maps the data onto the model."""
    model, data, _ = example
    true_pose = np.array((EXAMPLES / "true-pose.txt").read_text().split()[1:], dtype=float)
    r, t = true_pose[:9].reshape(3, 3), true_pose[9:]  # model ~ r @ data + t, normalised units
    scale, model_offset, data_offset = 250.0, np.array([5000.0, -3000.0, 1200.0]), np.array([-800.0, 40.0, 9000.0])
    q = rotation_about([1, -2, 0.5], 130)
    model_mm = scale * model.astype(float) + model_offset
    data_mm = scale * data.astype(float) @ q.T + data_offset
    truth = np.eye(4)  # model_mm ~ truth @ data_mm
    truth[:3, :3] = r @ q.T
    truth[:3, 3] = scale * t + model_offset - r @ q.T @ data_offset
    return model_mm, data_mm, truth, np.linalg.norm(model_mm - model_mm.mean(axis=0), axis=1).max()


def test_millimetres_far_away_and_turned(scans):
    model_mm, data_mm, truth, radius = scans
    result = cloudreg.align(model_mm, data_mm)
    assert result.stopped_by == "tolerance_met"
    assert angle_between(result.rotation, truth[:3, :3]) < 2.0
    centroid = np.append(data_mm.mean(axis=0), 1.0)
    assert np.linalg.norm((result.transform @ centroid - truth @ centroid)[:3]) < 0.01 * 2 * radius
    # The errors in squared millimetres per counted point, with the proof.
    assert result.rms_error == pytest.approx(np.sqrt(result.mean_squared_error))
    assert 0 <= result.gap <= result.tolerance
    assert result.gap == pytest.approx(result.mean_squared_error - result.lower_bound)
    assert result.data_points_used == 1000 and result.engine.inlier_count == 900
    assert "tolerance_met" in repr(result) and f"error_below_tolerance={result.error_below_tolerance}" in repr(result)


def test_progress_events_come_in_the_callers_units(scans):
    # The starts before the search find this turn within the default
    # tolerance, leaving no cube to report on; a tolerance below the error
    # found makes the search prove it, cube by cube.
    model_mm, data_mm, _, _ = scans
    options = dict(points=300, grid_size=80)
    quick = cloudreg.align(model_mm, data_mm, **options)
    events = []
    result = cloudreg.align(model_mm, data_mm, progress=events.append, tolerance=0.9 * quick.mean_squared_error,
                            **options)
    assert result.stopped_by == "tolerance_met"
    assert events and {"rotation_cubes_processed", "mean_squared_error", "mean_squared_lower_bound"} <= set(events[0])
    # The best error so far, in squared millimetres: never below the final one.
    assert all(event["mean_squared_error"] >= result.mean_squared_error * (1 - 1e-6) for event in events)


def test_any_layout_aligns_alike(scans):
    model_mm, data_mm, _, _ = scans
    options = dict(points=300, grid_size=80, max_angle=180)
    reference = cloudreg.align(model_mm, data_mm, **options)
    again = cloudreg.align(np.asfortranarray(model_mm), data_mm.tolist(), **options)
    assert again.transform.tobytes() == reference.transform.tobytes()


@pytest.fixture(scope="module")
def nearby():
    """A lopsided cloud and most of it turned by 5 degrees and moved, with a little noise: with rotations
    limited to 20 degrees, a search of a few hundredths of a second even with every proof on."""
    rng = np.random.default_rng(7)
    model = rng.normal(size=(2000, 3)) * [3.0, 2.0, 1.0] + [10.0, 0.0, 5.0]
    picked = model[rng.choice(len(model), 600, replace=False)] + rng.normal(scale=0.01, size=(600, 3))
    return model, picked @ rotation_about([1, 2, 3], 5).T + [1.0, 2.0, 3.0]


QUICK = dict(points=200, grid_size=64, max_angle=20)


@pytest.mark.parametrize("search, changes, covers", [
    # max_angle narrows the rotations, which leaves multi-start off unless asked for.
    (None, dict(honest_bounds=False, parent_bound=True, lower_bound_first=True, multi_start=False),
     "the grid's distances, within the tolerance"),
    ("-lower-bound-first,multi-start", dict(honest_bounds=False, parent_bound=True, lower_bound_first=False,
                                            multi_start=True), "the grid's distances, within the tolerance"),
    (["honest-bounds", "-parent-bound", "multi-start", "-multi-start"],
     dict(honest_bounds=True, parent_bound=False, lower_bound_first=True, multi_start=False), "the grid's distances"),
])
def test_search_changes_are_reported(nearby, search, changes, covers):
    result = cloudreg.align(*nearby, search=search, **QUICK)
    assert result.search == cloudreg.SearchChanges(strict=False, proof_covers=covers, **changes)
    assert result.proof_covers == covers and result.exact is None
    assert result.engine.strict_margin == result.engine.exact_error == result.engine.exact_lower_bound == 0


def test_strict_proves_the_exact_distances(nearby):
    model, data = nearby
    result = cloudreg.align(model, data, strict=True, **QUICK)
    assert result.stopped_by == "tolerance_met"
    assert result.search.strict and result.search.honest_bounds
    assert result.proof_covers == "the exact distances to the model points kept, and the grid's"
    assert result.model_points_used == len(model)  # every model point kept: a sample's bound would not hold
    exact = result.exact
    assert exact.margin > 0
    assert 0 <= exact.lower_bound <= exact.mean_squared_error
    assert exact.rms_error == pytest.approx(np.sqrt(exact.mean_squared_error))
    assert exact.gap == pytest.approx(exact.mean_squared_error - exact.lower_bound)
    # The engine's own numbers, in its normalised units.
    assert result.engine.strict_margin > 0
    assert 0 <= result.engine.exact_lower_bound <= result.engine.exact_error
    assert result.separation.exact_lower_bound >= 0  # the separation's bound for the exact distances too
    assert "exact:" in repr(result)
    # An explicit sample size still holds with strict.
    assert cloudreg.align(model, data, strict=True, model_points=1500, **QUICK).model_points_used == 1500


def test_data_scale_applies_before_the_range_check_as_in_the_program(nearby):
    # Data far beyond the engine's 1e12 in their own units, brought to the
    # model's by the scale: aligned, as cloudreg-align aligns them.
    model, data = nearby
    result = cloudreg.align(model, data * 1e13, data_scale=1e-13, **QUICK)
    assert result.stopped_by == "tolerance_met"
    assert np.allclose(result.transform[:3, :3] / 1e-13 @ (result.transform[:3, :3] / 1e-13).T, np.eye(3), atol=1e-6)


def test_doubts_are_warned_listed_and_shown(nearby):
    # Cells far coarser than the tolerance: a UserWarning, in warnings, in the repr.
    with pytest.warns(UserWarning, match="the grid's cells"):
        result = cloudreg.align(*nearby, **dict(QUICK, grid_size=34))
    assert any(warning.startswith("the grid's cells") for warning in result.warnings)
    assert "warning: the grid's cells" in repr(result)


def test_the_example_script_runs_on_text_scans_without_open3d(tmp_path):
    # open3d made unimportable: .xyz and .txt need the module and NumPy alone.
    script = EXAMPLES / "python" / "align_scans.py"
    moved = tmp_path / "moved.xyz"
    code = ("import runpy, sys; sys.modules['open3d'] = None; "
            f"sys.argv = ['align_scans.py', {str(EXAMPLES / 'model.txt')!r}, {str(EXAMPLES / 'data.txt')!r}, "
            f"{str(moved)!r}]; runpy.run_path({str(script)!r}, run_name='__main__')")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "moved data written to" in run.stdout
    assert np.loadtxt(moved).shape == (1000, 3)
