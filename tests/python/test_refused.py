"""Every input the module refuses: the exception, and the argument and problem its message names."""

import numpy as np
import pytest

import cloudreg

rng = np.random.default_rng(5)
GOOD = rng.uniform(-1, 1, (50, 3))


def with_value(row, column, value, dtype=float):
    points = GOOD.astype(dtype)
    points[row, column] = value
    return points


def register(**arguments):
    return lambda: cloudreg.register(arguments.pop("model", GOOD), arguments.pop("data", GOOD), **arguments)


def align(**arguments):
    def call():
        if not cloudreg.WITH_OPEN3D:
            pytest.skip("built without Open3D: no cloudreg.align")
        cloudreg.align(arguments.pop("model", GOOD), arguments.pop("data", GOOD), **arguments)
    return call


CASES = {
    # The clouds: shape, dtype, content.
    "1-d model": (register(model=GOOD[0]), ValueError, "model: must have shape (N, 3), one x y z row per point; got shape (3,)"),
    "two columns": (register(data=GOOD[:, :2]), ValueError, "data: must have shape (N, 3), one x y z row per point; got shape (50, 2)"),
    "3-d data": (register(data=GOOD[None]), ValueError, "data: must have shape (N, 3)"),
    "no points": (register(data=np.empty((0, 3))), ValueError, "data: has no points"),
    "strings": (register(model=GOOD.astype(str)), TypeError, "model: dtype <U"),
    "objects": (register(data=GOOD.astype(object)), TypeError, "data: dtype object holds no real numbers"),
    "complex": (register(data=GOOD.astype(complex)), TypeError, "data: dtype complex128 holds no real numbers"),
    "booleans": (register(data=GOOD > 0), TypeError, "data: dtype bool holds no real numbers"),
    "ragged rows": (register(model=[[1, 2, 3], [4, 5]]), TypeError, "model: cannot be read as an array of points"),
    "not a number": (register(data=with_value(7, 1, np.nan)), ValueError, "data: point 7 has the coordinate nan, which is not finite"),
    "infinity in float32": (register(model=with_value(3, 2, -np.inf, np.float32)), ValueError, "model: point 3 has the coordinate -inf, which is not finite"),
    "too large": (register(data=with_value(0, 0, 1e13)), ValueError, "data: point 0 has the coordinate 10000000000000.0, beyond 1e12 in magnitude"),
    "beyond a float": (register(data=with_value(1, 0, 1e300)), ValueError, "data: point 1 has the coordinate 1e+300"),
    "coinciding model": (register(model=np.ones((9, 3))), ValueError, "model: Invalid model cloud: all points coincide"),
    # The settings: type, then what the engine refuses, under the argument's name.
    "threshold as text": (register(mse_threshold="0.001"), TypeError, "mse_threshold: must be a real number, got str"),
    "zero threshold": (register(mse_threshold=0.0), ValueError, "mse_threshold: Invalid setting MSEThresh = 0: must be a finite number above 0"),
    "threshold beyond a float": (register(mse_threshold=1e39), ValueError, "mse_threshold: Invalid setting MSEThresh = inf"),
    "two rotation components": (register(rotation_min=(0, 0)), ValueError, "rotation_min: must be three real numbers (x, y, z), got 2"),
    "rotation component text": (register(rotation_min=(0, "a", 0)), TypeError, "rotation_min[1]: must be a real number"),
    "rotation width nan": (register(rotation_width=float("nan")), ValueError, "rotation_width: Invalid setting rotWidth = nan"),
    "translation scalar": (register(translation_min=1.0), TypeError, "translation_min: must be three real numbers"),
    "negative translation width": (register(translation_width=-1.0), ValueError, "translation_width: Invalid setting transWidth = -1"),
    "trim keeps nothing": (register(trim_fraction=1.0), ValueError, "trim_fraction: Invalid setting trimFraction = 1"),
    "grid size zero": (register(grid_size=0), ValueError, "grid_size: Invalid setting distTransSize = 0: must be between 1 and"),
    "grid size float": (register(grid_size=30.0), TypeError, "grid_size: must be an integer, got float"),
    "grid size huge": (register(grid_size=2**40), ValueError, "grid_size: 1099511627776 is out of range"),
    "expand factor zero": (register(expand_factor=0.0), ValueError, "expand_factor: Invalid setting distTransExpandFactor = 0"),
    "negative threads": (register(threads=-1), ValueError, "threads: Invalid setting threads = -1"),
    "threads beyond the cap": (register(threads=2**31 - 1), ValueError, "threads: Invalid setting threads = 2147483647: must be 0 (every processor) or a count from 1 to 1024"),
    "aligned threads beyond the cap": (align(threads=1025), ValueError, "threads: Invalid setting threads = 1025"),
    "tolerance beyond a float": (align(tolerance=1e300), ValueError, "tolerance: Invalid setting tolerance = 1e+300"),
    "translation range beyond a float": (align(translation_range=1e300), ValueError, "translation_range: Invalid setting translation-range = 1e+300"),
    "grid too coarse to tell the orientation": (align(grid_size=16), ValueError, "grid_size: Invalid setting grid-size = 16: the model spans only 8 cells"),
    "aligned data one point repeated": (align(data=np.ones((20, 3))), ValueError, "data: Invalid data cloud: all its points coincide"),
    "aligned model of three points": (align(model=GOOD[:3]), ValueError, "model: Invalid model cloud: it has only 3 distinct points"),
    "aligned data beyond 1e12 unscaled": (align(data=with_value(2, 1, 1e13)), ValueError, "data: Invalid data cloud: point 2 has a coordinate beyond 1e12"),
    "progress not callable": (register(progress=5), TypeError, "progress: must be a callable"),
    "unknown setting": (register(mse=0.1), TypeError, "unexpected keyword argument 'mse'"),
    "a setting by its old and new names": (register(multi_start_icp=True, multi_start=False), TypeError, "register() got both multi_start_icp and multi_start"),
    "a positional setting": (lambda: cloudreg.register(GOOD, GOOD, 0.001), TypeError, "register() too many positional arguments"),
    # A built model and its registrations.
    "model of text": (lambda: cloudreg.Model("points"), TypeError, "points: dtype <U6 holds no real numbers"),
    "model grid too coarse": (lambda: cloudreg.Model(GOOD, expand_factor=1e6), ValueError, "expand_factor: Invalid setting distTransExpandFactor"),
    "data of a model": (lambda: cloudreg.Model(GOOD, grid_size=20).register(GOOD[:, 0]), ValueError, "data: must have shape (N, 3)"),
    "trim of a model": (lambda: cloudreg.Model(GOOD, grid_size=20).register(GOOD, trim_fraction=2.0), ValueError, "trim_fraction: Invalid setting"),
    # The alignment rules' options.
    "no data points": (align(points=0), ValueError, "points: Invalid setting points = 0: must be at least 1"),
    "negative model points": (align(model_points=-3), ValueError, "model_points: Invalid setting model-points = -3: must be at least 16"),
    "trim and overlap": (align(trim=0.1, overlap=0.9), ValueError, "overlap: Invalid setting overlap = 0.9: give either trim or overlap, not both"),
    "angle beyond a half turn": (align(max_angle=200), ValueError, "max_angle: Invalid setting max-angle = 200: must be above 0 and at most 180"),
    "negative tolerance": (align(tolerance=-1.0), ValueError, "tolerance: Invalid setting tolerance = -1"),
    "negative seed": (align(seed=-1), ValueError, "seed: -1 is out of range"),
    "no model points": (align(model_points=0), ValueError, "model_points: Invalid setting model-points = 0: must be at least 16"),
    "too few model points": (align(model_points=15), ValueError, "model_points: Invalid setting model-points = 15: must be at least 16"),
    "model points float": (align(model_points=10.0), TypeError, "model_points: must be an integer, got float"),
    "unknown search change": (align(search="honest-bounds,fast"), ValueError, "search: knows honest-bounds, parent-bound, lower-bound-first and multi-start, not 'fast'"),
    "search change turned off unknown": (align(search="-multistart"), ValueError, "not 'multistart'"),
    "empty search change": (align(search="multi-start,"), ValueError, "search: knows honest-bounds, parent-bound, lower-bound-first and multi-start, not ''"),
    "search of a sequence with a bad name": (align(search=["multi-start", "strict"]), ValueError, "not 'strict'"),
    "search not text": (align(search=3), TypeError, "search: must be a str or a sequence of str, got int 3"),
    "search name not text": (align(search=["multi-start", 1]), TypeError, "search: names must be str, got int 1"),
    "strict as text": (align(strict="yes"), TypeError, "strict: must be True or False, got str 'yes'"),
    "honest bounds as a number": (register(honest_bounds=1), TypeError, "honest_bounds: must be True or False, got int 1"),
    # The separation: its angle in degrees for align, in radians for the engine.
    "separation as text": (align(separation="no"), TypeError, "separation: must be True or False, got str 'no'"),
    "separation angle as text": (align(separation_angle="10"), TypeError, "separation_angle: must be a real number, got str"),
    "separation angle of none": (align(separation_angle=None), TypeError, "separation_angle: must be a real number, got NoneType"),
    "no separation angle": (align(separation_angle=0), ValueError, "separation_angle: Invalid setting separation-angle = 0: must be"),
    "separation angle beyond a half turn": (align(separation_angle=181), ValueError, "separation_angle: Invalid setting separation-angle = 181"),
    "separation angle nan": (align(separation_angle=float("nan"), separation=False), ValueError, "separation_angle: Invalid setting separation-angle = nan"),
    "engine separation as a number": (register(separation=1), TypeError, "separation: must be True or False, got int 1"),
    "engine separation angle in degrees": (register(separation=True, separation_angle=10.0), ValueError, "separation_angle: Invalid setting separationAngle = 10"),
    "engine separation angle negative": (lambda: cloudreg.Model(GOOD, grid_size=20).register(GOOD, separation=True, separation_angle=-0.1), ValueError, "separation_angle: Invalid setting separationAngle = -0.1"),
    "aligned data not finite": (align(data=with_value(4, 0, np.inf)), ValueError, "data_xyz: point 4 has the coordinate inf, which is not finite"),
    "aligned model shape": (align(model=GOOD.T), ValueError, "model_xyz: must have shape (N, 3), one x y z row per point; got shape (3, 50)"),
    "aligned model of one point": (align(model=GOOD[:1]), ValueError, "model: Invalid model cloud"),
}


@pytest.mark.parametrize("case", CASES.keys())
def test_refused(case):
    call, exception, message = CASES[case]
    with pytest.raises(exception) as raised:
        call()
    assert message in str(raised.value)
