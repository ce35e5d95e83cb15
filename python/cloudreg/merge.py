"""Partial views of one object in one frame, as ``cloudreg-merge`` places them.

``merge_scans(clouds, out=None, client=None, **options)`` takes two or more
views, (N, 3) arrays or scan files, aligns the pairs worth aligning with
cloudreg-align's engine through ``cloudreg.batch`` (on a Dask cluster with
``client``), keeps only the pairs whose separation is proven, not ambiguous
and whose fitness reaches ``fitness_floor``, and places the views through
them on Open3D's pose graph, pruning the edges that do not agree with the
others. Each pair's search stops after ``pair_time_limit`` seconds, its
separation then not run (two views of different objects never meet the
search's tolerance, and a pair stopped early is never trusted). A view no
trusted pair reaches is left unplaced, with the reason.
With ``out`` it writes what the program writes there: poses.json,
merged.ply, picture.png and edges/I-J/result.json.
"""

from __future__ import annotations

import json
import os
import shutil
import tempfile
import time
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence

import numpy as np

from . import _cloudreg  # type: ignore[attr-defined]  # the stub describes the package, not its extension
from . import batch as _batch

__all__ = ["merge_scans", "MergeResult", "MergeView", "MergeEdge"]


@dataclass(frozen=True)
class MergeView:
    """A view: its file ("" for an array), whether it is placed or flagged
    (placed through one edge only) and why, and its transform into the frame
    (4 x 4, None when not placed)."""

    file: str
    placed: bool
    flagged: bool
    reason: str
    points: int
    transform: Optional[np.ndarray] = field(repr=False)


@dataclass(frozen=True)
class MergeEdge:
    """A pair aligned: ``transform`` maps view ``source``'s coordinates into
    view ``target``'s (None when the pair failed); ``kept`` when it placed
    the views, ``pruned`` when it was trusted but did not agree with the
    others; ``reason`` says which and why. ``polished`` when the placement's
    robust point-to-plane polish moved the pair's pose (``pair_transform``,
    else None) to ``transform``."""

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
    transform: Optional[np.ndarray] = field(repr=False)
    polished: bool
    pair_transform: Optional[np.ndarray] = field(repr=False)


@dataclass(frozen=True)
class MergeResult:
    """``frame``: the view whose coordinates the frame is (None when no view is
    placed); ``status`` as the program's: 0 every view placed and none
    flagged, 4 otherwise."""

    frame: Optional[int]
    views: List[MergeView]
    edges: List[MergeEdge]
    status: int
    seconds: float


def _matrix(value: Any) -> Optional[np.ndarray]:
    if value is None:
        return None
    matrix = np.array(value, dtype=float)
    matrix.setflags(write=False)
    return matrix


def _result(poses: dict) -> MergeResult:
    views = [MergeView(v["file"], v["placed"], v["flagged"], v["reason"], v["points"], _matrix(v["transform"]))
             for v in poses["views"]]
    edges = [MergeEdge(e["from"], e["to"], e["kept"], e["pruned"], e["reason"], e["status"], e["rms_error"],
                       e["fitness"], e["separation_ratio"], e["ambiguous"], _matrix(e["transform"]),
                       e["polish"] is not None and e["polish"]["taken"], _matrix(e["pair_transform"]))
             for e in poses["edges"]]
    status = 0 if all(v.placed and not v.flagged for v in views) else 4
    return MergeResult(poses["frame"], views, edges, status, poses["seconds"])


def merge_scans(clouds: Sequence[Any], out: Optional[str] = None, client: Any = None, *,
                threads: Optional[int] = None, grid_cache: Optional[str] = None, voxel: Optional[float] = None,
                picture: bool = True, fitness_floor: float = 0.6, all_pairs_up_to: int = 6, neighbours: int = 3,
                separation_cubes: int = 2000, seed: int = 1,
                pair_time_limit: Optional[float] = _cloudreg.MERGE_PAIR_TIME_LIMIT, **options: Any) -> MergeResult:
    """Places the views ``clouds`` in the frame of the first placed one; see the module's text.

    ``clouds``: (N, 3) arrays or scan files (a file that cannot be read is a
    ValueError naming it, before any work). ``options``: cloudreg-align's
    options for every pair, '_' for '-' (``trim=0.3``, ``points=500``,
    ``grid_size=150``). ``threads``, ``grid_cache`` and ``client`` as
    ``cloudreg.batch.align_pairs`` takes them. ``fitness_floor``,
    ``all_pairs_up_to``, ``neighbours`` and ``separation_cubes`` as the
    program's options of those names; ``voxel`` thins out/merged.ply.
    ``pair_time_limit``: the wall seconds each pair's search may take, as
    the program's --pair-time-limit (20; None for no limit), given to every
    pair as cloudreg-align's --search-time-limit.
    """
    start = time.monotonic()
    if isinstance(clouds, (str, os.PathLike, np.ndarray)) or len(clouds) < 2:
        raise ValueError("clouds: at least two views are needed, as a sequence of arrays or file names")
    if not 0.0 <= float(fitness_floor) <= 1.0:
        raise ValueError(f"fitness_floor: {fitness_floor} is not between 0 and 1")
    if voxel is not None and not float(voxel) > 0:
        raise ValueError(f"voxel: {voxel} is not above 0")
    if pair_time_limit is not None and not 0 < float(pair_time_limit) < float("inf"):
        raise ValueError(f"pair_time_limit: {pair_time_limit} is not a number of seconds above 0 (None: no limit)")
    files: List[str] = []
    arrays: List[np.ndarray] = []
    for cloud in clouds:
        if isinstance(cloud, (str, os.PathLike)):
            files.append(os.fspath(cloud))
            arrays.append(_cloudreg.merge_read_view(files[-1], seed))
        else:
            files.append("")
            arrays.append(np.ascontiguousarray(cloud, dtype=float))
    # Refuses a view of the wrong shape or with a coordinate that is not
    # finite, naming it, before any pair runs.
    candidates = _cloudreg.merge_candidates(arrays, all_pairs_up_to, neighbours, seed)
    # The proof's counted budget, as the program gives every pair.
    proof = _cloudreg.merge_pair_arguments(int(separation_cubes))
    pair_options: Dict[str, Any] = {flag[2:].replace("-", "_"): value for flag, value in zip(proof[::2], proof[1::2])}
    pair_options.update(seed=seed, **options)
    # The search's limit, as the program gives it to every pair (not among
    # the pair options it lists).
    limit: Dict[str, Any] = {} if pair_time_limit is None else {"search_time_limit": float(pair_time_limit)}
    # The pairs run from files, as the batch's do: arrays are written for them.
    scratch = tempfile.mkdtemp(prefix="cloudreg-merge-") if "" in files else None
    try:
        paths = list(files)
        for k, path in enumerate(paths):
            if not path:
                assert scratch is not None
                paths[k] = os.path.join(scratch, f"view{k}.xyz")
                np.savetxt(paths[k], arrays[k], fmt="%.17g")
        pairs = [(f"{i}-{j}", paths[j], paths[i]) for i, j, _ in candidates]
        results = {r.name: r for r in _batch.align_pairs(pairs, None, client, threads=threads,
                                                         grid_cache=grid_cache, **{**limit, **pair_options})}
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)
    outcomes = []
    for i, j, _ in candidates:
        r = results.get(f"{i}-{j}")
        if r is None:
            outcomes.append((i, j, 3, "not run", ""))
        else:
            outcomes.append((i, j, r.status, r.message, json.dumps(r.report) if r.report is not None else ""))
    settings = json.dumps({"fitness_floor": float(fitness_floor), "all_pairs_up_to": all_pairs_up_to,
                           "neighbours": neighbours, "separation_cubes": separation_cubes, "voxel": voxel,
                           "seed": seed, "pair_time_limit": pair_time_limit,
                           "pair_options": " ".join(f"--{k.replace('_', '-')} {v}"
                                                    for k, v in pair_options.items())})
    poses = _cloudreg.merge_place(arrays, outcomes, float(fitness_floor), seed, files,
                                  os.fspath(out) if out else "", None if voxel is None else float(voxel),
                                  bool(picture), settings, time.monotonic() - start, int(threads or 0))
    return _result(json.loads(poses))
