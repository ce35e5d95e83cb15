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

A build without Open3D (cmake -DCLOUDREG_WITH_OPEN3D=OFF) has ``register``
and ``Model`` alone: ``align``, its result classes and ``clear_grid_cache``
are left out of it (``WITH_OPEN3D`` is then False).

``register``'s ``parent_bound`` and ``multi_start`` were called
``child_bound_at_least_parent`` and ``multi_start_icp`` before; the old
names are still taken, with a DeprecationWarning.
"""

from __future__ import annotations

import inspect
import numbers
import os
import warnings
from typing import Any, Dict, List, Mapping, Optional, Sequence

import numpy as np

from . import _cloudreg
from ._cloudreg import Result, Separation, SeparationStatistics, Statistics

__version__: str = _cloudreg.__version__
WITH_OPEN3D: bool = _cloudreg.WITH_OPEN3D
__all__ = ["register", "Model", "Result", "Statistics", "Separation", "SeparationStatistics", "WITH_OPEN3D",
           "__version__"]
_PUBLIC = [Result, Statistics, Separation, SeparationStatistics]


# Keyword arguments are checked here, so that a wrong type is named by the
# argument's name; values out of range are refused by the engine, with the
# same name in front of its own words.

def _real(name: str, value: Any) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name}: must be a real number, got {type(value).__name__} {value!r}")
    return float(value)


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


def _progress(value: Any) -> Any:
    if value is not None and not callable(value):
        raise TypeError(f"progress: must be a callable taking one dict, or None; got {type(value).__name__}")
    return value


# The settings and options, named, defaulted and typed once, by the C++
# classes GridSettings, SearchSettings and AlignOptions: each keyword of
# register, Model and align is one of their properties, checked here by its
# kind.
_GRID = _cloudreg.GridSettings()
_SEARCH = _cloudreg.SearchSettings()
_RENAMED = {"child_bound_at_least_parent": "parent_bound", "multi_start_icp": "multi_start"}
_INTEGERS = {"int32": (-(2**31), 2**31 - 1), "int64": (-(2**63), 2**63 - 1), "uint64": (0, 2**64 - 1)}
_TYPES = {"bool": "bool", "float": "float", "triple": "Sequence[float]", "int32": "int", "int64": "int", "uint64": "int"}


def _checked(kind: str, name: str, value: Any) -> Any:
    if kind.startswith("optional "):
        return None if value is None else _checked(kind[len("optional "):], name, value)
    if kind in _INTEGERS:
        return _integer(name, value, *_INTEGERS[kind])
    return {"bool": _boolean, "float": _real, "triple": _triple}[kind](name, value)


def _annotation(kind: str) -> str:
    return f"Optional[{_TYPES[kind[len('optional '):]]}]" if kind.startswith("optional ") else _TYPES[kind]


# Each function's settings and their kinds, for _bind.
_KINDS: Dict[Any, Dict[str, str]] = {}


def _takes(function: Any, leading: Sequence[str], settings: Sequence[Any], names: Sequence[Any],
           style: Any = inspect.Parameter.KEYWORD_ONLY, extra: Sequence[inspect.Parameter] = ()) -> None:
    """Gives `function` the signature of its `leading` arguments, then of the settings `names` (the first
    of the objects `settings` that has one gives its default and kind; a Parameter stands for itself),
    then `extra`."""
    kinds: Dict[str, str] = {}
    parameters = [inspect.Parameter(name, inspect.Parameter.POSITIONAL_OR_KEYWORD) for name in leading]
    for name in names:
        if isinstance(name, inspect.Parameter):
            parameters.append(name)
            continue
        owner = next(s for s in settings if name in s.KINDS)
        kinds[name] = owner.KINDS[name]
        parameters.append(inspect.Parameter(name, style, default=getattr(owner, name),
                                            annotation=_annotation(kinds[name])))
    function.__signature__ = inspect.Signature([*parameters, *extra])
    _KINDS[function] = kinds


def _keyword(name: str, annotation: str) -> inspect.Parameter:
    return inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, default=None, annotation=annotation)


_PROGRESS = _keyword("progress", "Optional[Callable[[Dict[str, Any]], Any]]")


def _with_grid(search: Sequence[str]) -> List[str]:
    """The search's settings with the grid's own before the first they share (threads)."""
    at = min(search.index(name) for name in _GRID.__match_args__ if name in search)
    own = [name for name in _GRID.__match_args__ if name not in search]
    return list(search[:at]) + own + list(search[at:])


def _bind(function: Any, args: Sequence[Any], kwargs: Dict[str, Any]) -> Dict[str, Any]:
    """The call's arguments by name, every setting checked, the defaults filled in."""
    for old, new in _RENAMED.items():
        if old in kwargs and new in function.__signature__.parameters:
            warnings.warn(f"{old} is now called {new}", DeprecationWarning, stacklevel=3)
            if new in kwargs:
                raise TypeError(f"{function.__name__}() got both {old} and {new}")
            kwargs[new] = kwargs.pop(old)
    try:
        bound = function.__signature__.bind(*args, **kwargs)
    except TypeError as wrong:
        raise TypeError(f"{function.__name__}() {wrong}") from None
    bound.apply_defaults()
    values = dict(bound.arguments)
    for name, kind in _KINDS[function].items():
        values[name] = _checked(kind, name, values[name])
    if "progress" in values:
        values["progress"] = _progress(values["progress"])
    return values


def _filled(settings: Any, values: Mapping[str, Any]) -> Any:
    for name in settings.__match_args__:
        if name in values:
            setattr(settings, name, values[name])
    return settings


class Model:
    """A model cloud with its distance grid and kd-tree, built once.

    Read-only afterwards: any number of registrations may use it, from any
    number of threads at once.
    """

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        values = _bind(Model.__init__, (self, *args), kwargs)
        self._model = _cloudreg.Model(values["points"], _filled(_cloudreg.GridSettings(), values))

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

    def register(self, *args: Any, **kwargs: Any) -> Result:
        """Registers ``data`` (N, 3) against this model; see ``register``."""
        values = _bind(Model.register, (self, *args), kwargs)
        return self._model.register(values["data"], _filled(_cloudreg.SearchSettings(), values), values["progress"])

    def __repr__(self) -> str:
        return f"Model(size={self.size}, grid_size={self.grid_size}, cell_size={self.cell_size:.6g})"


_takes(Model.__init__, ["self", "points"], [_GRID], _GRID.__match_args__, inspect.Parameter.POSITIONAL_OR_KEYWORD)
_takes(Model.register, ["self", "data"], [_SEARCH], _SEARCH.__match_args__, extra=[_PROGRESS])


def register(*args: Any, **kwargs: Any) -> Result:
    """Registers ``data`` against ``model``, both (N, 3) arrays in normalised units.

    Every input is checked before the model's grid is built. Settings are
    those of cloudreg.h in snake_case, with its defaults; the floats are
    rounded to single precision as the engine holds them. The optional
    search changes (``honest_bounds``, ``parent_bound``,
    ``lower_bound_first``, ``multi_start``, ``strict``; Settings.h says
    why each keeps the proof) are off, as in the engine.

    ``separation`` (off, as in the engine) proves after the search how far
    the answer stands apart from every pose whose rotation differs from it by
    more than ``separation_angle``, in radians like ``rotation_min`` and
    ``rotation_width`` (default 0.1745, 10 degrees; from 1e-4 to pi); the
    result's ``separation`` holds the proof.
    """
    values = _bind(register, args, kwargs)
    return _cloudreg.register(values["model"], values["data"], _filled(_cloudreg.GridSettings(), values),
                              _filled(_cloudreg.SearchSettings(), values), values["progress"])


_takes(register, ["model", "data"], [_SEARCH, _GRID], _with_grid(_SEARCH.__match_args__), extra=[_PROGRESS])


if WITH_OPEN3D:
    from ._cloudreg import AlignRefinement, AlignResult, AlignSeparation, ExactProof, RunnerUp, SearchChanges

    __all__ += ["align", "AlignResult", "SearchChanges", "ExactProof", "AlignSeparation", "RunnerUp",
                "AlignRefinement", "clear_grid_cache"]
    _PUBLIC += [AlignResult, SearchChanges, ExactProof, AlignSeparation, RunnerUp, AlignRefinement]
    _ALIGN = _cloudreg.AlignOptions()

    def align(*args: Any, **kwargs: Any) -> AlignResult:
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
        off (``cloudreg._cloudreg.ALIGN_SEARCH_CHANGES``). ``strict`` proves the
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
        values = _bind(align, args, kwargs)
        options = _filled(_cloudreg.AlignOptions(), values)
        for name, on in _search_changes(values["search"]).items():
            setattr(options, name, on)
        return _cloudreg.align(values["model_xyz"], values["data_xyz"], options, _grid_cache(values["grid_cache"]),
                               _file_name("report", values["report"], "a file name ending in .html"),
                               values["progress"])

    # align's keywords: cloudreg-align's options, its --search list as one of them.
    _ALIGN_NAMES: List[Any] = [name for name in _ALIGN.__match_args__ if name not in _SEARCH_CHANGES.values()]
    _ALIGN_NAMES.insert(_ALIGN_NAMES.index("strict"), _keyword("search", "Union[str, Sequence[str], None]"))
    _takes(align, ["model_xyz", "data_xyz"], [_ALIGN], _ALIGN_NAMES,
           extra=[_keyword("grid_cache", "Union[str, os.PathLike, None]"),
                  _keyword("report", "Union[str, os.PathLike, None]"), _PROGRESS])

    def clear_grid_cache() -> List[str]:
        """Removes every grid of the folder that ``align(..., grid_cache="auto")`` keeps, and the temporary files
        of writes there, as ``cloudreg-align --clear-grid-cache`` does; gives the files removed. Raises OSError
        naming the files that could not be removed (after removing the others)."""
        cleared = _cloudreg.clear_grid_cache()
        if cleared["folder"] is not None and cleared["problems"]:
            raise OSError("; ".join(cleared["problems"]))
        return [path for path, _ in cleared["removed"]]

    # The scan-set merge (merge.py).
    from .merge import MergeEdge, MergeResult, MergeView, merge_scans

    __all__ += ["merge_scans", "MergeResult", "MergeView", "MergeEdge"]

for _type in _PUBLIC:
    _type.__module__ = __name__
