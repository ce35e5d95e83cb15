import os
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str
WITH_OPEN3D: bool

_Progress = Callable[[Dict[str, Any]], Any]
_Points = npt.ArrayLike

class Statistics:
    __match_args__: Tuple[str, ...]
    @property
    def rotation_cubes_processed(self) -> int: ...
    @property
    def rotation_cubes_evaluated(self) -> int: ...
    @property
    def translation_searches(self) -> int: ...
    @property
    def translation_cubes_evaluated(self) -> int: ...
    @property
    def grid_lookups(self) -> int: ...

class SeparationStatistics:
    __match_args__: Tuple[str, ...]
    @property
    def rotation_cubes_processed(self) -> int: ...
    @property
    def rotation_cubes_evaluated(self) -> int: ...
    @property
    def translation_searches(self) -> int: ...

class Separation:
    @property
    def end(self) -> str: ...
    @property
    def angle(self) -> float: ...
    @property
    def lower_bound(self) -> float: ...
    @property
    def goal(self) -> float: ...
    @property
    def floor(self) -> float: ...
    @property
    def proven(self) -> bool: ...
    @property
    def ambiguous(self) -> bool: ...
    @property
    def runner_up(self) -> Optional[np.ndarray]: ...
    @property
    def runner_up_error(self) -> Optional[float]: ...
    @property
    def runner_up_angle(self) -> Optional[float]: ...
    @property
    def exact_lower_bound(self) -> float: ...
    @property
    def answers_replaced(self) -> int: ...
    @property
    def statistics(self) -> SeparationStatistics: ...

class Result:
    @property
    def rotation(self) -> np.ndarray: ...
    @property
    def translation(self) -> np.ndarray: ...
    @property
    def error(self) -> float: ...
    @property
    def lower_bound(self) -> float: ...
    @property
    def proven_lower_bound(self) -> float: ...
    @property
    def epsilon(self) -> float: ...
    @property
    def stopped_by(self) -> str: ...
    @property
    def data_count(self) -> int: ...
    @property
    def inlier_count(self) -> int: ...
    @property
    def seconds(self) -> float: ...
    @property
    def statistics(self) -> Statistics: ...
    @property
    def exact_error(self) -> float: ...
    @property
    def exact_lower_bound(self) -> float: ...
    @property
    def strict_margin(self) -> float: ...
    @property
    def separation(self) -> Optional[Separation]: ...
    @property
    def transform(self) -> np.ndarray: ...
    @property
    def gap(self) -> float: ...

class SearchChanges:
    def __init__(
        self,
        *,
        honest_bounds: bool,
        parent_bound: bool,
        lower_bound_first: bool,
        multi_start: bool,
        strict: bool,
        proof_covers: str,
    ) -> None: ...
    __match_args__: Tuple[str, ...]
    @property
    def honest_bounds(self) -> bool: ...
    @property
    def parent_bound(self) -> bool: ...
    @property
    def lower_bound_first(self) -> bool: ...
    @property
    def multi_start(self) -> bool: ...
    @property
    def strict(self) -> bool: ...
    @property
    def proof_covers(self) -> str: ...

class ExactProof:
    __match_args__: Tuple[str, ...]
    @property
    def mean_squared_error(self) -> float: ...
    @property
    def rms_error(self) -> float: ...
    @property
    def lower_bound(self) -> float: ...
    @property
    def gap(self) -> float: ...
    @property
    def margin(self) -> float: ...

class RunnerUp:
    @property
    def rotation_angle_deg(self) -> float: ...
    @property
    def translation_distance(self) -> float: ...
    @property
    def mean_squared_error(self) -> float: ...
    @property
    def rms_error(self) -> float: ...
    @property
    def transform(self) -> np.ndarray: ...

class AlignSeparation:
    @property
    def angle_deg(self) -> float: ...
    @property
    def lower_bound(self) -> float: ...
    @property
    def rms_lower_bound(self) -> float: ...
    @property
    def ratio(self) -> Optional[float]: ...
    @property
    def goal(self) -> float: ...
    @property
    def proven(self) -> bool: ...
    @property
    def ambiguous(self) -> bool: ...
    @property
    def end(self) -> str: ...
    @property
    def answers_replaced(self) -> int: ...
    @property
    def exact_lower_bound(self) -> Optional[float]: ...
    @property
    def runner_up(self) -> Optional[RunnerUp]: ...

class AlignRefinement:
    @property
    def accepted(self) -> bool: ...
    @property
    def refusal(self) -> Optional[str]: ...
    @property
    def transform(self) -> np.ndarray: ...
    @property
    def rms_error(self) -> float: ...
    @property
    def fitness(self) -> float: ...
    @property
    def fitness_distance(self) -> float: ...
    @property
    def inlier_rms_error(self) -> float: ...
    @property
    def points(self) -> int: ...
    @property
    def iterations(self) -> int: ...
    @property
    def converged(self) -> bool: ...
    @property
    def moved_deg(self) -> float: ...
    @property
    def moved_distance(self) -> float: ...
    @property
    def seconds(self) -> float: ...

class AlignResult:
    @property
    def transform(self) -> np.ndarray: ...
    @property
    def proven_transform(self) -> np.ndarray: ...
    @property
    def mean_squared_error(self) -> float: ...
    @property
    def rms_error(self) -> float: ...
    @property
    def lower_bound(self) -> float: ...
    @property
    def gap(self) -> float: ...
    @property
    def tolerance(self) -> float: ...
    @property
    def translation_range(self) -> float: ...
    @property
    def model_points_used(self) -> int: ...
    @property
    def data_points_used(self) -> int: ...
    @property
    def model_seconds(self) -> float: ...
    @property
    def search_seconds(self) -> float: ...
    @property
    def engine(self) -> Result: ...
    @property
    def search(self) -> SearchChanges: ...
    @property
    def warnings(self) -> List[str]: ...
    @property
    def error_below_tolerance(self) -> bool: ...
    @property
    def exact(self) -> Optional[ExactProof]: ...
    @property
    def separation(self) -> Optional[AlignSeparation]: ...
    @property
    def refinement(self) -> Optional[AlignRefinement]: ...
    @property
    def grid_cache(self) -> Optional[str]: ...
    @property
    def grid_loaded(self) -> bool: ...
    @property
    def stopped_by(self) -> str: ...
    @property
    def proof_covers(self) -> str: ...
    @property
    def rotation(self) -> np.ndarray: ...
    @property
    def translation(self) -> np.ndarray: ...

class Model:
    def __init__(self, points: _Points, grid_size: int = 300, expand_factor: float = 2.0, threads: int = 0) -> None: ...
    @property
    def size(self) -> int: ...
    @property
    def grid_size(self) -> int: ...
    @property
    def expand_factor(self) -> float: ...
    @property
    def cell_size(self) -> float: ...
    @property
    def build_seconds(self) -> float: ...
    def register(
        self,
        data: _Points,
        *,
        mse_threshold: float = ...,
        rotation_min: Sequence[float] = ...,
        rotation_width: float = ...,
        translation_min: Sequence[float] = ...,
        translation_width: float = ...,
        trim_fraction: float = 0.0,
        threads: int = 0,
        honest_bounds: bool = False,
        parent_bound: bool = False,
        lower_bound_first: bool = False,
        multi_start: bool = False,
        strict: bool = False,
        separation: bool = False,
        separation_angle: float = ...,
        progress: Optional[_Progress] = None,
    ) -> Result: ...

def register(
    model: _Points,
    data: _Points,
    *,
    mse_threshold: float = ...,
    rotation_min: Sequence[float] = ...,
    rotation_width: float = ...,
    translation_min: Sequence[float] = ...,
    translation_width: float = ...,
    trim_fraction: float = 0.0,
    grid_size: int = 300,
    expand_factor: float = 2.0,
    threads: int = 0,
    honest_bounds: bool = False,
    parent_bound: bool = False,
    lower_bound_first: bool = False,
    multi_start: bool = False,
    strict: bool = False,
    separation: bool = False,
    separation_angle: float = ...,
    progress: Optional[_Progress] = None,
) -> Result: ...

def align(
    model_xyz: _Points,
    data_xyz: _Points,
    *,
    points: int = 1000,
    model_points: Optional[int] = None,
    seed: int = 1,
    tolerance: Optional[float] = None,
    trim: Optional[float] = None,
    overlap: Optional[float] = None,
    max_angle: Optional[float] = None,
    translation_range: Optional[float] = None,
    grid_size: Optional[int] = None,
    threads: int = 0,
    search: Union[str, Sequence[str], None] = None,
    strict: bool = False,
    separation: bool = True,
    separation_angle: float = 10.0,
    separation_time: float = 1.0,
    separation_cubes: int = 64,
    refine: bool = True,
    refine_points: int = 100000,
    data_scale: float = 1.0,
    grid_cache: Union[str, os.PathLike[str], None] = None,
    report: Union[str, os.PathLike[str], None] = None,
    progress: Optional[_Progress] = None,
) -> AlignResult: ...

def clear_grid_cache() -> List[str]: ...

@dataclass(frozen=True)
class MergeView:
    file: str
    placed: bool
    flagged: bool
    reason: str
    points: int
    transform: Optional[np.ndarray]

@dataclass(frozen=True)
class MergeEdge:
    source: int
    target: int
    kept: bool
    pruned: bool
    reason: str
    status: int
    rms_error: Optional[float]
    fitness: float
    separation_ratio: Optional[float]
    ambiguous: bool
    transform: Optional[np.ndarray]
    polished: bool
    pair_transform: Optional[np.ndarray]

@dataclass(frozen=True)
class MergeResult:
    frame: Optional[int]
    views: List[MergeView]
    edges: List[MergeEdge]
    status: int
    seconds: float

def merge_scans(
    clouds: Sequence[Union[_Points, str, os.PathLike]],
    out: Optional[Union[str, os.PathLike]] = None,
    client: Any = None,
    *,
    threads: Optional[int] = None,
    grid_cache: Optional[str] = None,
    voxel: Optional[float] = None,
    picture: bool = True,
    fitness_floor: float = 0.6,
    all_pairs_up_to: int = 6,
    neighbours: int = 3,
    separation_cubes: int = 2000,
    seed: int = 1,
    pair_time_limit: Optional[float] = 20.0,
    **options: Any,
) -> MergeResult: ...
