import os
from typing import Any, Callable, Dict, List, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

__version__: str

Progress = Callable[[Dict[str, Any]], Any]
Points = npt.ArrayLike

class Statistics:
    rotation_cubes_processed: int
    rotation_cubes_evaluated: int
    translation_searches: int
    translation_cubes_evaluated: int
    grid_lookups: int

class SeparationStatistics:
    rotation_cubes_processed: int
    rotation_cubes_evaluated: int
    translation_searches: int

class Separation:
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

class Result:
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
    exact_error: float
    exact_lower_bound: float
    strict_margin: float
    separation: Optional[Separation]
    @property
    def transform(self) -> np.ndarray: ...
    @property
    def gap(self) -> float: ...

class SearchChanges:
    honest_bounds: bool
    parent_bound: bool
    lower_bound_first: bool
    multi_start: bool
    strict: bool
    proof_covers: str

class ExactProof:
    mean_squared_error: float
    rms_error: float
    lower_bound: float
    gap: float
    margin: float

class RunnerUp:
    rotation_angle_deg: float
    translation_distance: float
    mean_squared_error: float
    rms_error: float
    transform: np.ndarray

class AlignSeparation:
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

class AlignRefinement:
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

class AlignResult:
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
    warnings: List[str]
    error_below_tolerance: bool
    exact: Optional[ExactProof]
    separation: Optional[AlignSeparation]
    refinement: Optional[AlignRefinement]
    grid_cache: Optional[str]
    grid_loaded: bool
    @property
    def stopped_by(self) -> str: ...
    @property
    def proof_covers(self) -> str: ...
    @property
    def rotation(self) -> np.ndarray: ...
    @property
    def translation(self) -> np.ndarray: ...

class Model:
    def __init__(self, points: Points, grid_size: int = 300, expand_factor: float = 2.0, threads: int = 0) -> None: ...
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
        data: Points,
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
        progress: Optional[Progress] = None,
    ) -> Result: ...

def register(
    model: Points,
    data: Points,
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
    progress: Optional[Progress] = None,
) -> Result: ...

def align(
    model_xyz: Points,
    data_xyz: Points,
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
    progress: Optional[Progress] = None,
) -> AlignResult: ...

def clear_grid_cache() -> List[str]: ...
