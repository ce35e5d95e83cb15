"""Global rigid registration of two 3-D point clouds, with a proof.

``register(model, data, ...)`` finds the rotation and translation that bring
``data`` onto ``model`` (model ~ R @ data + t) with the least trimmed error
over the searched cubes of rotations and translations, and a lower bound no
pose in them can beat. The clouds are (N, 3) arrays in the engine's
normalised units (the defaults suit clouds inside [-1, 1]^3).

``Model(points, ...)`` builds the model's distance grid once, for many
``model.register(data, ...)`` calls.

``align(model_xyz, data_xyz, ...)`` takes clouds in any units and place,
chooses the engine's settings from them as the program cloudreg-align does,
and returns the transform in those units. Its ``search`` and ``strict`` are
the program's --search and --strict: the optional search changes, and a
proof that also holds for the exact distances to the model's points. Its
``separation`` (on unless turned off) then proves a lower bound on the
error of every pose whose rotation is more than ``separation_angle``
degrees from the answer's, and says whether another pose fits nearly as
well (``AlignResult.separation``); ``register`` does the same with
``separation=True``, its angle in radians like the engine's other angles.

The search runs without the interpreter's lock; Ctrl-C stops it within a
fraction of a second and raises KeyboardInterrupt. A ``progress`` callable
receives a dict about every 100 ms (rotation_cubes_processed, error,
lower_bound, epsilon, seconds; for align also mean_squared_error and
mean_squared_lower_bound in the caller's squared units); whatever it raises
stops the search and is raised by the call. The separation, after the
search, is stopped alike; its events hold stage="separation",
rotation_cubes_processed (its own), error (the answer's), lower_bound (over
the poses beyond the angle only, so it may exceed the error), goal and
seconds; for align also mean_squared_error, mean_squared_lower_bound and
mean_squared_goal.
"""

from __future__ import annotations

import numbers
import os
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Sequence, Union

import numpy as np

from . import _cloudreg

__version__: str = _cloudreg.__version__
__all__ = ["register", "Model", "Result", "Statistics", "Separation", "SeparationStatistics", "align", "AlignResult",
           "SearchChanges", "ExactProof", "AlignSeparation", "RunnerUp", "AlignRefinement", "clear_grid_cache",
           "__version__"]

_DEFAULTS = _cloudreg.DEFAULTS
_ALIGN_DEFAULTS = _cloudreg.ALIGN_DEFAULTS


@dataclass(frozen=True)
class Statistics:
    """Counts of the work a registration did; they never change the result."""

    rotation_cubes_processed: int
    rotation_cubes_evaluated: int
    translation_searches: int
    translation_cubes_evaluated: int
    grid_lookups: int


@dataclass(frozen=True)
class SeparationStatistics:
    """Counts of the separation's work, over every start it made."""

    rotation_cubes_processed: int
    rotation_cubes_evaluated: int
    translation_searches: int


def _rows(matrix: np.ndarray, digits: str) -> str:
    return "\n".join("  [" + "  ".join(f"{v: .{digits}}" for v in row) + "]" for row in matrix)


@dataclass(frozen=True, repr=False)
class Separation:
    """With ``separation``: how far the answer stands apart from every pose
    whose rotation differs from its own by more than ``angle`` (radians),
    with any translation of the searched cube. Errors are trimmed sums of
    squared grid distances, as ``Result.error``.

    No such pose has an error below ``lower_bound``, which never exceeds
    ``goal``, what it had to reach: a margin above the answer's error, at
    least ``floor`` (a quarter of a squared grid cell per counted point);
    ``SearchSettings::separation`` in cloudreg/Settings.h says how it is
    set. ``proven``: the bound reached the goal. ``ambiguous``: a pose beyond
    the angle fits within 10% of the answer's error plus the floor, or no
    bound above that error could be shown. ``end`` is
    "goal_reached", "ambiguous", "budget_spent" or "stopped_early".
    ``runner_up`` is the best pose found beyond the angle as a 4x4 matrix
    (model ~ runner_up @ [data, 1]), with its ``runner_up_error`` and
    ``runner_up_angle`` (radians from the answer's rotation); all three None
    when no pose was scored below the goal. ``answers_replaced`` counts the
    better answers it found beyond the angle, each of which became the
    result's pose. With ``strict`` only (0 otherwise): ``exact_lower_bound``
    is the bound for the exact distances.
    """

    end: str
    angle: float
    lower_bound: float
    goal: float
    floor: float
    proven: bool
    ambiguous: bool
    runner_up: Optional[np.ndarray]
    runner_up_error: Optional[float]
    runner_up_angle: Optional[float]
    exact_lower_bound: float
    answers_replaced: int
    statistics: SeparationStatistics

    def __repr__(self) -> str:
        runner_up = "None" if self.runner_up is None else (
            f"(error {self.runner_up_error:.6g} at {self.runner_up_angle:.4g} rad)")
        return (
            f"Separation(end={self.end!r}, proven={self.proven}, ambiguous={self.ambiguous}, "
            f"angle={self.angle:.6g}, lower_bound={self.lower_bound:.6g}, goal={self.goal:.6g}, "
            f"answers_replaced={self.answers_replaced}, runner_up={runner_up})"
        )


@dataclass(frozen=True, repr=False)
class Result:
    """A registration: model ~ rotation @ data + translation.

    ``error`` is the trimmed sum of squared grid distances of the pose,
    ``proven_lower_bound`` what no pose of the searched cubes can beat (also
    after an early stop), ``epsilon`` the stop tolerance
    (mse_threshold * inlier_count). ``stopped_by`` is "tolerance_met",
    "all_cubes_ruled_out" or "stopped_early". ``seconds`` are processor
    seconds. With ``strict`` only (0 otherwise): ``exact_error`` is the
    trimmed sum of squared exact distances to the nearest model points at
    the pose, ``exact_lower_bound`` what no searched pose's exact error can
    beat, ``strict_margin`` how much a per-point grid distance may exceed
    the exact one (point units). ``separation`` is the separation's proof
    with ``separation``, None without.
    """

    rotation: np.ndarray
    translation: np.ndarray
    error: float
    lower_bound: float
    proven_lower_bound: float
    epsilon: float
    stopped_by: str
    data_count: int
    inlier_count: int
    seconds: float
    statistics: Statistics
    exact_error: float = 0.0
    exact_lower_bound: float = 0.0
    strict_margin: float = 0.0
    separation: Optional[Separation] = None

    @property
    def transform(self) -> np.ndarray:
        """The pose as a 4x4 matrix T: model ~ T @ [data, 1]."""
        t = np.eye(4)
        t[:3, :3] = self.rotation
        t[:3, 3] = self.translation
        return t

    @property
    def gap(self) -> float:
        """error - proven_lower_bound: how far from the optimum the pose may be."""
        return self.error - self.proven_lower_bound

    def __repr__(self) -> str:
        rows = _rows(self.transform, "7f")
        separation = "" if self.separation is None else f"\n separation={self.separation!r},"
        return (
            f"Result(stopped_by={self.stopped_by!r}, error={self.error:.6g}, "
            f"proven_lower_bound={self.proven_lower_bound:.6g}, epsilon={self.epsilon:.6g}, "
            f"inliers={self.inlier_count}/{self.data_count}, seconds={self.seconds:.3g},{separation}\n"
            f" transform=\n{rows})"
        )


@dataclass(frozen=True)
class SearchChanges:
    """The optional search changes an alignment ran with, and what its proof covers.

    ``parent_bound`` is the engine's childBoundAtLeastParent, ``multi_start``
    its multiStartIcp; ``strict`` turns ``honest_bounds`` on. ``proof_covers``
    is cloudreg-align's text: "the grid's distances, within the tolerance"
    (the bounds' own searches may stop a tolerance early), "the grid's
    distances" (honest bounds), or "the exact distances to the model points
    kept, and the grid's" (strict).
    """

    honest_bounds: bool
    parent_bound: bool
    lower_bound_first: bool
    multi_start: bool
    strict: bool
    proof_covers: str


@dataclass(frozen=True)
class ExactProof:
    """With ``strict``: the alignment's proof for the exact distances from the
    counted data points to the nearest model points kept, per counted point in
    squared units (``rms_error`` and ``margin`` in units). ``lower_bound`` is 0
    when the pose's RMS error is not above the margin: the grid is then too
    coarse to prove anything exact about so close a fit (a larger grid_size
    shrinks the margin).
    """

    mean_squared_error: float
    rms_error: float
    lower_bound: float
    gap: float
    margin: float


@dataclass(frozen=True, repr=False)
class RunnerUp:
    """The best pose an alignment's separation found beyond its angle, in the
    caller's units: ``rotation_angle_deg`` from the answer's rotation,
    ``translation_distance`` between where the two put the data's centroid,
    its error per counted point (squared units; ``rms_error`` in units), and
    its ``transform`` (model ~ transform @ [data, 1]).
    """

    rotation_angle_deg: float
    translation_distance: float
    mean_squared_error: float
    rms_error: float
    transform: np.ndarray

    def __repr__(self) -> str:
        return (
            f"RunnerUp(rotation_angle_deg={self.rotation_angle_deg:.4g}, "
            f"translation_distance={self.translation_distance:.6g}, rms_error={self.rms_error:.6g},\n"
            f" transform=\n{_rows(self.transform, '7g')})"
        )


@dataclass(frozen=True, repr=False)
class AlignSeparation:
    """An alignment's separation, as cloudreg-align's JSON gives it: no pose
    whose rotation differs from the answer's by more than ``angle_deg``, with
    any translation searched, has an error per counted point below
    ``lower_bound`` (squared units; ``rms_lower_bound`` its square root, in
    units). ``ratio`` is ``lower_bound`` over the answer's error (None when
    that is 0); ``goal`` what the bound had to reach (see ``Separation``).
    ``proven``: it reached the goal. ``ambiguous``: another pose beyond the
    angle fits nearly as well (within 10% and a little more), or none could
    be shown to fit worse, so the answer may not be the one meant. ``end``
    is "goal reached", "ambiguous", "cube budget spent" or "stopped early".
    ``answers_replaced`` counts the better answers found beyond the angle,
    the last of which the alignment returns. ``runner_up`` is the best pose
    found beyond the angle, or None; ``exact_lower_bound`` the bound for the
    exact distances with ``strict``, None without.
    """

    angle_deg: float
    lower_bound: float
    rms_lower_bound: float
    ratio: Optional[float]
    goal: float
    proven: bool
    ambiguous: bool
    end: str
    answers_replaced: int
    exact_lower_bound: Optional[float]
    runner_up: Optional[RunnerUp]

    def __repr__(self) -> str:
        ratio = "None" if self.ratio is None else f"{self.ratio:.4g}"
        runner_up = "None" if self.runner_up is None else (
            f"(rms_error {self.runner_up.rms_error:.6g} at {self.runner_up.rotation_angle_deg:.4g} degrees)")
        return (
            f"AlignSeparation(end={self.end!r}, proven={self.proven}, ambiguous={self.ambiguous}, "
            f"angle_deg={self.angle_deg:.4g}, rms_lower_bound={self.rms_lower_bound:.6g}, ratio={ratio}, "
            f"answers_replaced={self.answers_replaced}, runner_up={runner_up})"
        )


@dataclass(frozen=True, repr=False)
class AlignRefinement:
    """The refinement of the proven pose on every point (up to
    ``points`` data points, the whole model), as cloudreg-align's JSON gives
    it: a trimmed point-to-plane ICP, taken (``accepted``) when its rotation
    stays within the separation angle of the proven pose and its error over
    the searched sample is at most the tolerance above the proven pose's;
    otherwise ``refusal`` says why and ``transform`` is the proven pose.
    ``rms_error`` is over the data points that count (the trim's share of
    them left out), to the nearest model point, in the model's units;
    ``fitness`` the fraction of the points used within ``fitness_distance``
    of a model point (2% of the model's radius, or 3 times its median point
    spacing where that is larger) and
    ``inlier_rms_error`` the RMS distance of those, as other libraries'
    fitness and inlier RMSE; ``moved_deg`` and ``moved_distance`` how far it
    moved the pose (the distance at the data's centroid).
    """

    accepted: bool
    refusal: Optional[str]
    transform: np.ndarray
    rms_error: float
    fitness: float
    fitness_distance: float
    inlier_rms_error: float
    points: int
    iterations: int
    converged: bool
    moved_deg: float
    moved_distance: float
    seconds: float

    def __repr__(self) -> str:
        refusal = "" if self.accepted else f", refusal={self.refusal!r}"
        return (
            f"AlignRefinement(accepted={self.accepted}{refusal}, rms_error={self.rms_error:.6g}, "
            f"fitness={self.fitness:.4g}, points={self.points}, iterations={self.iterations}, "
            f"moved_deg={self.moved_deg:.4g}, moved_distance={self.moved_distance:.6g})"
        )


@dataclass(frozen=True, repr=False)
class AlignResult:
    """An alignment in the caller's units: model ~ transform @ [data, 1].

    ``transform`` is the answer to use: the refined pose when the
    refinement ran and was taken, else the proven one, which is
    ``proven_transform`` either way (the pose the proof, the errors and the
    separation below are about); ``refinement`` says what the refinement
    did, None with ``refine=False``. With a ``data_scale`` F both map the
    data's own coordinates, their upper 3 x 3 being F times the rotation.

    ``mean_squared_error`` and ``lower_bound`` are per counted point, in
    squared units; ``rms_error`` is the square root of the former, ``gap``
    their difference. ``engine`` is the registration in the engine's
    normalised units. Seconds are wall seconds. ``error_below_tolerance``:
    the pose's error is itself within the tolerance of 0, so the search could
    stop without ruling anything out and another pose as good (a flipped one
    of a nearly symmetric shape) may be the optimum; a smaller tolerance
    settles it. ``search`` says which search changes ran and what the proof
    covers; ``exact`` is the proof for the exact distances with ``strict``,
    None without; ``separation`` how far the answer stands apart from every
    pose turned more than the separation's angle from it, None when the
    separation did not run. ``grid_cache`` is the grid cache file the run
    used (the one ``grid_cache="auto"`` chose), None without one;
    ``grid_loaded`` says whether the grid was read from it rather than built.
    """

    transform: np.ndarray
    proven_transform: np.ndarray
    mean_squared_error: float
    rms_error: float
    lower_bound: float
    gap: float
    tolerance: float
    translation_range: float
    model_points_used: int
    data_points_used: int
    model_seconds: float
    search_seconds: float
    engine: Result
    search: SearchChanges
    warnings: List[str] = field(default_factory=list)
    error_below_tolerance: bool = False
    exact: Optional[ExactProof] = None
    separation: Optional[AlignSeparation] = None
    refinement: Optional[AlignRefinement] = None
    grid_cache: Optional[str] = None
    grid_loaded: bool = False

    @property
    def stopped_by(self) -> str:
        return self.engine.stopped_by

    @property
    def proof_covers(self) -> str:
        return self.search.proof_covers

    @property
    def rotation(self) -> np.ndarray:
        return self.transform[:3, :3]

    @property
    def translation(self) -> np.ndarray:
        return self.transform[:3, 3]

    def __repr__(self) -> str:
        rows = _rows(self.transform, "7g")
        separation = "" if self.separation is None else f"\n separation={self.separation!r},"
        separation += "" if self.refinement is None else f"\n refinement={self.refinement!r},"
        exact = "" if self.exact is None else (
            f"\n exact: rms_error={self.exact.rms_error:.6g}, lower_bound={self.exact.lower_bound:.6g}, "
            f"gap={self.exact.gap:.6g}, margin={self.exact.margin:.6g},")
        # The caveats first: a reader of the repr sees what puts the answer in doubt.
        warnings = "".join(f"\n warning: {warning}" for warning in self.warnings)
        return (
            f"AlignResult(stopped_by={self.stopped_by!r}, rms_error={self.rms_error:.6g}, "
            f"lower_bound={self.lower_bound:.6g}, gap={self.gap:.6g}, tolerance={self.tolerance:.6g}, "
            f"error_below_tolerance={self.error_below_tolerance}, "
            f"seconds={self.model_seconds + self.search_seconds:.3g},{warnings}{exact}{separation}\n"
            f" proof_covers={self.proof_covers!r},\n transform=\n{rows})"
        )


def _result(values: Dict[str, Any]) -> Result:
    values = dict(values)
    values["statistics"] = Statistics(**values["statistics"])
    for name in ("rotation", "translation"):
        values[name].setflags(write=False)
    if values["separation"] is not None:
        separation = dict(values["separation"])
        separation["statistics"] = SeparationStatistics(**separation["statistics"])
        if separation["runner_up"] is not None:
            separation["runner_up"].setflags(write=False)
        values["separation"] = Separation(**separation)
    return Result(**values)


def _align_separation(values: Optional[Dict[str, Any]]) -> Optional[AlignSeparation]:
    if values is None:
        return None
    values = dict(values)
    if values["runner_up"] is not None:
        values["runner_up"]["transform"].setflags(write=False)
        values["runner_up"] = RunnerUp(**values["runner_up"])
    return AlignSeparation(**values)


# Keyword arguments are checked here, so that a wrong type is named by the
# argument's name; values out of range are refused by the engine, with the
# same name in front of its own words.

def _real(name: str, value: Any) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name}: must be a real number, got {type(value).__name__} {value!r}")
    return float(value)


def _optional_real(name: str, value: Any) -> Optional[float]:
    return None if value is None else _real(name, value)


def _integer(name: str, value: Any, low: int = -(2**31), high: int = 2**31 - 1) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name}: must be an integer, got {type(value).__name__} {value!r}")
    value = int(value)
    if not low <= value <= high:
        raise ValueError(f"{name}: {value} is out of range ({low} to {high})")
    return value


def _triple(name: str, value: Any) -> tuple:
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{name}: must be three real numbers, got {value!r}")
    try:
        items = list(value)
    except TypeError:
        raise TypeError(f"{name}: must be three real numbers, got {type(value).__name__} {value!r}") from None
    if len(items) != 3:
        raise ValueError(f"{name}: must be three real numbers (x, y, z), got {len(items)}")
    return tuple(_real(f"{name}[{i}]", item) for i, item in enumerate(items))


def _boolean(name: str, value: Any) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}: must be True or False, got {type(value).__name__} {value!r}")
    return bool(value)


# align's search changes by the names of cloudreg-align's --search, and the
# keyword each becomes.
_SEARCH_CHANGES = {
    "honest-bounds": "honest_bounds",
    "parent-bound": "parent_bound",
    "lower-bound-first": "lower_bound_first",
    "multi-start": "multi_start",
}


def _search_changes(value: Any) -> Dict[str, Optional[bool]]:
    """``search`` as the program reads --search: names separated by commas (or
    a sequence of names), each turning its change on, or off after a leading
    '-', a later one overriding an earlier; None for each change not named
    (the program's choice)."""
    changes: Dict[str, Optional[bool]] = dict.fromkeys(_SEARCH_CHANGES.values())
    if value is None:
        return changes
    if isinstance(value, str):
        names = value.split(",")
    elif isinstance(value, bytes):
        raise TypeError(f"search: must be a str or a sequence of str, got bytes {value!r}")
    else:
        try:
            names = list(value)
        except TypeError:
            raise TypeError(f"search: must be a str or a sequence of str, got {type(value).__name__} {value!r}") from None
        for name in names:
            if not isinstance(name, str):
                raise TypeError(f"search: names must be str, got {type(name).__name__} {name!r}")
    for name in names:
        on = not name.startswith("-")
        bare = name if on else name[1:]
        if bare not in _SEARCH_CHANGES:
            raise ValueError("search: knows " + ", ".join(list(_SEARCH_CHANGES)[:-1]) + " and " +
                             list(_SEARCH_CHANGES)[-1] + f", not {bare!r}")
        changes[_SEARCH_CHANGES[bare]] = on
    return changes


def _file_name(setting: str, value: Any, what: str) -> Optional[str]:
    if value is None:
        return None
    if not isinstance(value, (str, os.PathLike)):
        raise TypeError(f"{setting}: must be {what} or None; got {type(value).__name__} {value!r}")
    path = os.fspath(value)
    if not isinstance(path, str):
        raise TypeError(f"{setting}: must be a file name as text, not {path!r}")
    return path


def _grid_cache(value: Any) -> Optional[str]:
    path = _file_name("grid_cache", value, 'a file name, "auto"')
    if path == "":
        raise ValueError("grid_cache: an empty file name; None keeps no cache")
    return path


def clear_grid_cache() -> List[str]:
    """Removes every grid of the folder that ``align(..., grid_cache="auto")`` keeps, and the temporary files
    of writes there, as ``cloudreg-align --clear-grid-cache`` does; gives the files removed. Raises OSError
    naming the files that could not be removed (after removing the others)."""
    cleared = _cloudreg.clear_grid_cache()
    if cleared["folder"] is not None and cleared["problems"]:
        raise OSError("; ".join(cleared["problems"]))
    return [path for path, _ in cleared["removed"]]


def _progress(value: Any) -> Any:
    if value is not None and not callable(value):
        raise TypeError(f"progress: must be a callable taking one dict, or None; got {type(value).__name__}")
    return value


def _search(mse_threshold, rotation_min, rotation_width, translation_min, translation_width, trim_fraction,
            threads, honest_bounds, child_bound_at_least_parent, lower_bound_first, multi_start_icp, strict,
            separation, separation_angle, progress) -> Dict[str, Any]:
    return dict(
        mse_threshold=_real("mse_threshold", mse_threshold),
        rotation_min=_triple("rotation_min", rotation_min),
        rotation_width=_real("rotation_width", rotation_width),
        translation_min=_triple("translation_min", translation_min),
        translation_width=_real("translation_width", translation_width),
        trim_fraction=_real("trim_fraction", trim_fraction),
        threads=_integer("threads", threads),
        honest_bounds=_boolean("honest_bounds", honest_bounds),
        child_bound_at_least_parent=_boolean("child_bound_at_least_parent", child_bound_at_least_parent),
        lower_bound_first=_boolean("lower_bound_first", lower_bound_first),
        multi_start_icp=_boolean("multi_start_icp", multi_start_icp),
        strict=_boolean("strict", strict),
        separation=_boolean("separation", separation),
        separation_angle=_real("separation_angle", separation_angle),
        progress=_progress(progress),
    )


class Model:
    """A model cloud with its distance grid and kd-tree, built once.

    Read-only afterwards: any number of registrations may use it, from any
    number of threads at once.
    """

    def __init__(self, points: Any, grid_size: int = _DEFAULTS["grid_size"],
                 expand_factor: float = _DEFAULTS["expand_factor"], threads: int = _DEFAULTS["threads"]):
        self._model = _cloudreg.Model(points, _integer("grid_size", grid_size),
                                      _real("expand_factor", expand_factor), _integer("threads", threads))

    @property
    def size(self) -> int:
        """Number of model points."""
        return self._model.size

    @property
    def grid_size(self) -> int:
        return self._model.grid_size

    @property
    def expand_factor(self) -> float:
        return self._model.expand_factor

    @property
    def cell_size(self) -> float:
        """Edge of one grid cell: the resolution of every error and bound."""
        return self._model.cell_size

    @property
    def build_seconds(self) -> float:
        """Processor seconds of the grid and kd-tree build."""
        return self._model.build_seconds

    def register(self, data: Any, *, mse_threshold: float = _DEFAULTS["mse_threshold"],
                 rotation_min: Sequence[float] = _DEFAULTS["rotation_min"],
                 rotation_width: float = _DEFAULTS["rotation_width"],
                 translation_min: Sequence[float] = _DEFAULTS["translation_min"],
                 translation_width: float = _DEFAULTS["translation_width"],
                 trim_fraction: float = _DEFAULTS["trim_fraction"], threads: int = _DEFAULTS["threads"],
                 honest_bounds: bool = _DEFAULTS["honest_bounds"],
                 child_bound_at_least_parent: bool = _DEFAULTS["child_bound_at_least_parent"],
                 lower_bound_first: bool = _DEFAULTS["lower_bound_first"],
                 multi_start_icp: bool = _DEFAULTS["multi_start_icp"], strict: bool = _DEFAULTS["strict"],
                 separation: bool = _DEFAULTS["separation"],
                 separation_angle: float = _DEFAULTS["separation_angle"],
                 progress: Optional[Callable[[Dict[str, Any]], Any]] = None) -> Result:
        """Registers ``data`` (N, 3) against this model; see ``register``."""
        settings = _search(mse_threshold, rotation_min, rotation_width, translation_min, translation_width,
                           trim_fraction, threads, honest_bounds, child_bound_at_least_parent, lower_bound_first,
                           multi_start_icp, strict, separation, separation_angle, progress)
        return _result(self._model.register(data, **settings))

    def __repr__(self) -> str:
        return f"Model(size={self.size}, grid_size={self.grid_size}, cell_size={self.cell_size:.6g})"


def register(model: Any, data: Any, *, mse_threshold: float = _DEFAULTS["mse_threshold"],
             rotation_min: Sequence[float] = _DEFAULTS["rotation_min"],
             rotation_width: float = _DEFAULTS["rotation_width"],
             translation_min: Sequence[float] = _DEFAULTS["translation_min"],
             translation_width: float = _DEFAULTS["translation_width"],
             trim_fraction: float = _DEFAULTS["trim_fraction"], grid_size: int = _DEFAULTS["grid_size"],
             expand_factor: float = _DEFAULTS["expand_factor"], threads: int = _DEFAULTS["threads"],
             honest_bounds: bool = _DEFAULTS["honest_bounds"],
             child_bound_at_least_parent: bool = _DEFAULTS["child_bound_at_least_parent"],
             lower_bound_first: bool = _DEFAULTS["lower_bound_first"],
             multi_start_icp: bool = _DEFAULTS["multi_start_icp"], strict: bool = _DEFAULTS["strict"],
             separation: bool = _DEFAULTS["separation"], separation_angle: float = _DEFAULTS["separation_angle"],
             progress: Optional[Callable[[Dict[str, Any]], Any]] = None) -> Result:
    """Registers ``data`` against ``model``, both (N, 3) arrays in normalised units.

    Every input is checked before the model's grid is built. Settings are
    those of cloudreg.h in snake_case, with its defaults; the floats are
    rounded to single precision as the engine holds them. The optional
    search changes (``honest_bounds``, ``child_bound_at_least_parent``,
    ``lower_bound_first``, ``multi_start_icp``, ``strict``; Settings.h says
    why each keeps the proof) are off, as in the engine.

    ``separation`` (off, as in the engine) proves after the search how far
    the answer stands apart from every pose whose rotation differs from it by
    more than ``separation_angle``, in radians like ``rotation_min`` and
    ``rotation_width`` (default 0.1745, 10 degrees; from 1e-4 to pi); the
    result's ``separation`` holds the proof.
    """
    settings = _search(mse_threshold, rotation_min, rotation_width, translation_min, translation_width,
                       trim_fraction, threads, honest_bounds, child_bound_at_least_parent, lower_bound_first,
                       multi_start_icp, strict, separation, separation_angle, progress)
    return _result(_cloudreg.register(model, data, grid_size=_integer("grid_size", grid_size),
                                      expand_factor=_real("expand_factor", expand_factor), **settings))


def align(model_xyz: Any, data_xyz: Any, *, points: int = _ALIGN_DEFAULTS["points"],
          model_points: Optional[int] = None, seed: int = _ALIGN_DEFAULTS["seed"],
          tolerance: Optional[float] = None, trim: Optional[float] = None, overlap: Optional[float] = None,
          max_angle: Optional[float] = None, translation_range: Optional[float] = None,
          grid_size: Optional[int] = None, threads: int = _ALIGN_DEFAULTS["threads"],
          search: Union[str, Sequence[str], None] = None, strict: bool = _ALIGN_DEFAULTS["strict"],
          separation: bool = _ALIGN_DEFAULTS["separation"],
          separation_angle: float = _ALIGN_DEFAULTS["separation_angle"],
          separation_time: float = _ALIGN_DEFAULTS["separation_time"],
          separation_cubes: int = _ALIGN_DEFAULTS["separation_cubes"],
          refine: bool = _ALIGN_DEFAULTS["refine"],
          refine_points: int = _ALIGN_DEFAULTS["refine_points"],
          data_scale: float = _ALIGN_DEFAULTS["data_scale"],
          grid_cache: Union[str, os.PathLike, None] = None,
          report: Union[str, os.PathLike, None] = None,
          progress: Optional[Callable[[Dict[str, Any]], Any]] = None) -> AlignResult:
    """Aligns two clouds in the caller's own units and coordinates, as cloudreg-align does.

    ``points`` data points and at most ``model_points`` model points are
    sampled with ``seed`` (``model_points`` None: 200000, or every model
    point with ``strict``); ``tolerance`` is per counted point in squared
    units (default: (2% of the model's radius) squared); ``trim`` the
    fraction of the data that does not count (default 0.1), or ``overlap``
    = 1 - trim; ``max_angle`` limits the rotations (degrees) about every
    axis; ``translation_range`` the translations (units about the model's
    centroid); ``grid_size`` the grid's cells per axis (default 300).

    ``search`` is the program's --search: "honest-bounds", "parent-bound",
    "lower-bound-first", "multi-start", separated by commas or as a
    sequence, each turning its change on, or off with a leading '-' (a later
    name overrides an earlier). Unnamed ones are the program's choice:
    parent-bound, lower-bound-first and multi-start on (multi-start only
    when every rotation is searched, not with ``max_angle``), honest-bounds
    off (``cloudreg._cloudreg.ALIGN_DEFAULTS["search"]``). ``strict`` proves the
    result for the exact distances to the model points kept as well
    (``AlignResult.exact``), and turns honest-bounds on.

    ``separation`` (on unless False) then proves a lower bound on the error
    of every pose whose rotation differs from the answer's by more than
    ``separation_angle`` degrees (default 10; above 0 and at most 180), and
    says whether one of them fits nearly as well (``AlignResult.separation``;
    None with ``separation=False``). The look for such poses always runs
    whole; the proof gets ``separation_time`` wall seconds and
    ``separation_cubes`` rotation cubes (default 1 and 64, whichever ends
    first, as cloudreg-align's --separation-time and --separation-cubes; 0
    cubes for no limit) and says how far it got.

    ``refine`` (on unless False) then refines the proven pose on up to
    ``refine_points`` data points (default 100000) and the whole model
    (``AlignResult.refinement``), and ``transform`` is the refined pose when
    it stays in the proven basin. ``data_scale`` multiplies the data's
    coordinates first, for data in other units than the model's (0.001 for
    data in millimetres against a model in metres; a warning suggests it
    when the clouds' sizes differ by about a unit conversion).

    ``grid_cache`` keeps the model's distance grid for the next alignment
    against the same model, as cloudreg-align's --grid-cache: a file name,
    or "auto" for a file of the user's cache folder
    ($XDG_CACHE_HOME/cloudreg/grids, else ~/.cache/cloudreg/grids) named by
    the model's points and the grid settings, the folder kept within
    CLOUDREG_GRID_CACHE_MAX bytes (2 GB), the least recently used grids
    removed first (``clear_grid_cache`` empties it). A cache that cannot be
    used or written is a UserWarning (and in ``warnings``), never an error.

    ``report`` writes the page of cloudreg-align's --report to that file
    (ending in .html): the clouds in 3-D before and after, and under the
    runner-up when the answer is ambiguous, the data coloured by its distance
    to the model, the certificate and the settings; one file that opens in a
    browser without a network. Its name and folder are checked before the
    run (ValueError).
    """
    changes = _search_changes(search)
    result = _cloudreg.align(
        model_xyz, data_xyz,
        points=_integer("points", points, -(2**62), 2**62),
        model_points=None if model_points is None else _integer("model_points", model_points, -(2**62), 2**62),
        seed=_integer("seed", seed, 0, 2**64 - 1),
        tolerance=_optional_real("tolerance", tolerance),
        trim=_optional_real("trim", trim),
        overlap=_optional_real("overlap", overlap),
        max_angle=_optional_real("max_angle", max_angle),
        translation_range=_optional_real("translation_range", translation_range),
        grid_size=None if grid_size is None else _integer("grid_size", grid_size),
        threads=_integer("threads", threads),
        strict=_boolean("strict", strict),
        separation=_boolean("separation", separation),
        separation_angle=_real("separation_angle", separation_angle),
        separation_time=_real("separation_time", separation_time),
        separation_cubes=_integer("separation_cubes", separation_cubes, -(2**62), 2**62),
        refine=_boolean("refine", refine),
        refine_points=_integer("refine_points", refine_points, -(2**62), 2**62),
        data_scale=_real("data_scale", data_scale),
        grid_cache=_grid_cache(grid_cache),
        report=_file_name("report", report, "a file name ending in .html"),
        progress=_progress(progress),
        **changes,
    )
    result = dict(result)
    result["engine"] = _result(result["engine"])
    result["search"] = SearchChanges(**result["search"])
    if result["exact"] is not None:
        result["exact"] = ExactProof(**result["exact"])
    result["separation"] = _align_separation(result["separation"])
    if result["refinement"] is not None:
        result["refinement"]["transform"].setflags(write=False)
        result["refinement"] = AlignRefinement(**result["refinement"])
    result["transform"].setflags(write=False)
    result["proven_transform"].setflags(write=False)
    return AlignResult(**result)
