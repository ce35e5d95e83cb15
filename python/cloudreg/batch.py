"""Many pairs at once, as ``cloudreg-align --batch`` runs them, here or on a Dask cluster.

``align_pairs(pairs, out=None, client=None, **options)`` aligns every pair
and returns a ``PairResult`` per pair, in the pairs' order. Each model's
grid is built once for its pairs. With ``out`` it writes what the program's
batch writes: ``out/NAME/transform.txt`` and ``out/NAME/report.json`` (the
program's own report), ``out/summary.csv`` a line per pair as it ends and
``out/summary.json`` at the end, with ``out/index.html`` its page (a table
sorted by a click on a heading). ``report="html"`` adds each pair's page,
``out/NAME/report.html``, which the index links.

With a ``distributed.Client`` the pairs become tasks, a model's pairs
together (a few tasks per model, so that the workers share the load): a
worker process keeps the model's grid while its tasks run, from the grid
cache folder when one is given (a folder every worker reads, or "auto").
A task asks for ``threads`` of the workers' resource of that name when they
have one (``dask worker --resources threads=8``) and runs on that many
threads, so that several workers on one host do not oversubscribe it;
without the resource it runs on the host's processors shared by the workers
there. A worker lost mid-batch has its tasks run again elsewhere, and every
pair is reported once, when its task's result arrives.

The command line: ``python3 -m cloudreg.batch PAIRS.csv --out DIR
[--scheduler tcp://HOST:PORT | --local-workers N] [--threads N] [--report html] [--OPTION VALUE ...]``
with the program's options (``--trim 0.2``, ``--strict``, ...), which the
CSV's columns override; the exit status is the program's batch's.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

import numpy as np

from . import _cloudreg

__all__ = ["align_pairs", "PairResult", "main"]

_SUMMARY_HEADER = _cloudreg.BATCH_SUMMARY_HEADER
# Option names Python spells otherwise than the program's switches.
_NEGATED = {"separation": "no-separation", "refine": "no-refine"}


@dataclass(frozen=True)
class PairResult:
    """How one pair ended, as the program's summary and report say it.

    ``status``: 0 aligned, 4 ambiguous, 3 stopped early, 1 failed (with the
    reason in ``message``); ``report`` the program's JSON report as a dict
    and ``transform`` the 4 x 4 transform it wrote (None for a failed pair).
    """

    name: str
    status: int
    message: str
    rms_error: Optional[float]
    separation_ratio: Optional[float]
    ambiguous: bool
    seconds: float
    transform: Optional[np.ndarray] = field(repr=False)
    report: Optional[Dict[str, Any]] = field(repr=False)


def _option_text(name: str, value: Any) -> Tuple[str, str]:
    """A keyword argument as the CSV column the program takes."""
    column = name.replace("_", "-")
    if column in _NEGATED:
        return _NEGATED[column], "no" if value else "yes"
    if isinstance(value, bool):
        if not _cloudreg.is_batch_switch(column):
            raise ValueError(f"{name} takes a value, not {value!r}")
        return column, "yes" if value else "no"
    if not _cloudreg.is_batch_option(column):
        raise ValueError(f"unknown option {name!r} (the program's options without dashes, '_' for '-')")
    if isinstance(value, (list, tuple)):
        value = ",".join(str(v) for v in value)
    return column, repr(value) if isinstance(value, float) else str(value)


def _pairs(pairs: Any) -> List[Tuple[str, str, str, List[Tuple[str, str]]]]:
    """(name, model, data, options) per pair: from a CSV file's name, or
    (name, model, data) tuples, or dicts of name, model, data and options."""
    if isinstance(pairs, (str, os.PathLike)):
        return [(n, m, d, list(o)) for n, m, d, o in _cloudreg.read_batch_csv(os.fspath(pairs))]
    listed = []
    names = set()
    for pair in pairs:
        if isinstance(pair, dict):
            pair = dict(pair)
            name, model, data = pair.pop("name"), pair.pop("model"), pair.pop("data")
            options = [_option_text(k, v) for k, v in pair.items() if v is not None]
        else:
            name, model, data, *rest = pair
            options = list(rest[0]) if rest else []
        if name in names:
            raise ValueError(f"the name {name!r} is given twice")
        names.add(name)
        listed.append((str(name), os.fspath(model), os.fspath(data), options))
    return listed


def _merged(common: List[Tuple[str, str]], own: List[Tuple[str, str]]) -> List[Tuple[str, str]]:
    """The batch's options, each pair's own over them (trim and overlap set one setting)."""
    replaced = {k for k, _ in own}
    if replaced & {"trim", "overlap"}:
        replaced |= {"trim", "overlap"}
    return [(k, v) for k, v in common if k not in replaced] + own


def _threads(value: Optional[int]) -> int:
    if value:
        return int(value)
    return len(os.sched_getaffinity(0))


# A worker process's runner, kept between tasks so that a model's grid is
# built once per worker; it holds the model of the last task only.
_RUNNERS: Dict[Tuple, Any] = {}
_LAST_MODEL: Dict[Tuple, str] = {}


def _runner(grid_cache: str, threads: int, out: str, moved: str, picture: bool, report: bool):
    key = (grid_cache, threads, out, moved, picture, report)
    if key not in _RUNNERS:
        _RUNNERS[key] = _cloudreg.PairRunner(grid_cache, threads, out, moved, picture, report)
    return key, _RUNNERS[key]


def _run_group(group, threads, grid_cache, out, moved, picture, report, hosts=None):
    """One task: pairs of one model on this process's runner. `threads` None:
    the host's processors shared by the workers there (`hosts`: address to
    workers on its host)."""
    if threads is None:
        workers = 1
        try:
            from distributed import get_worker
            workers = (hosts or {}).get(get_worker().address, 1)
        except (ImportError, ValueError):
            pass
        threads = max(1, len(os.sched_getaffinity(0)) // workers)
    key, runner = _runner(grid_cache, threads, out, moved, picture, report)
    model = group[0][1]
    if _LAST_MODEL.get(key) not in (None, model):
        runner.forget(_LAST_MODEL[key])
    _LAST_MODEL[key] = model
    return [runner.run(name, model_file, data, options, threads) for name, model_file, data, options in group]


class _Summary:
    """summary.csv, a whole line per write() on an appending file."""

    def __init__(self, out: str):
        os.makedirs(out, exist_ok=True)
        path = os.path.join(out, "summary.csv")
        if os.path.exists(path):
            raise ValueError(f"'{out}' holds a batch already: give another folder")
        temporary = os.path.join(out, ".summary.csv.part")
        with open(temporary, "w") as file:
            file.write(_SUMMARY_HEADER)
        os.replace(temporary, path)
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND)

    def add(self, outcome: Dict[str, Any]) -> None:
        os.write(self.fd, _cloudreg.batch_summary_line(outcome).encode())

    def close(self) -> None:
        os.close(self.fd)


def _write_whole(out: str, name: str, text: str) -> None:
    """out/name whole or not at all: written beside it, then renamed."""
    temporary = os.path.join(out, f".{name}.part")
    with open(temporary, "w") as file:
        file.write(text)
    os.replace(temporary, os.path.join(out, name))


def _report_kind(report: Optional[str], out: Optional[str]) -> bool:
    """Whether each pair's page is asked for: report names the pages' kind, as the program's --report in a batch."""
    if report is None:
        return False
    if str(report).lower().lstrip(".") != "html":
        raise ValueError(f"report names the pages' kind, 'html', not {report!r}")
    if not out:
        raise ValueError("report='html' needs out, the folder the pages and their index go in")
    if not _cloudreg.has_page_template():
        raise ValueError(f"report: {_cloudreg.MISSING_PAGE_TEMPLATE}")
    return True


def _result(outcome: Dict[str, Any]) -> PairResult:
    transform = None
    report = None
    if outcome["transform"]:
        transform = np.array([[float(v) for v in line.split()] for line in outcome["transform"].splitlines()])
        transform.setflags(write=False)
        report = json.loads(outcome["report"])
    return PairResult(outcome["name"], outcome["status"], outcome["message"], outcome["rms_error"],
                      outcome["separation_ratio"], outcome["ambiguous"], outcome["seconds"], transform, report)


def _groups(pairs, tasks_per_model: int):
    """A model's pairs in `tasks_per_model` runs of consecutive pairs at most."""
    by_model: Dict[str, list] = {}
    for pair in pairs:
        by_model.setdefault(pair[1], []).append(pair)
    groups = []
    for members in by_model.values():
        size = max(1, math.ceil(len(members) / tasks_per_model))
        groups += [members[i:i + size] for i in range(0, len(members), size)]
    return groups


def _dask_outcomes(client, groups, threads, arguments, on_outcome):
    from distributed import as_completed

    info = client.scheduler_info()["workers"]
    resources = [w.get("resources", {}).get("threads") for w in info.values()]
    per_host: Dict[str, int] = {}
    for address, worker in info.items():
        per_host[worker.get("host", address)] = per_host.get(worker.get("host", address), 0) + 1
    hosts = {address: per_host[worker.get("host", address)] for address, worker in info.items()}
    submit: Dict[str, Any] = {"retries": 3, "pure": False}
    task_threads = threads
    if resources and all(r is not None for r in resources):
        # Each task holds that many of its worker's threads, and runs on them.
        task_threads = int(threads or min(resources))
        submit["resources"] = {"threads": task_threads}
    futures = [client.submit(_run_group, group, task_threads, *arguments, hosts=hosts,
                             key=f"cloudreg-pairs-{i}-{group[0][0]}", **submit)
               for i, group in enumerate(groups)]
    for future in as_completed(futures):
        for outcome in future.result():
            on_outcome(outcome)


def align_pairs(pairs: Any, out: Optional[str] = None, client: Any = None, *, threads: Optional[int] = None,
                grid_cache: Optional[str] = None, moved: Optional[str] = None, picture: bool = False,
                report: Optional[str] = None, tasks_per_model: Optional[int] = None,
                **options: Any) -> List[PairResult]:
    """Aligns every pair, as ``cloudreg-align --batch`` does; see the module's text.

    ``pairs``: a CSV file's name (the program's batch file) or an iterable
    of (name, model, data) or of dicts with those keys and options of their
    own. ``options``: the program's options, '_' for '-' (``trim=0.2``,
    ``max_angle=30``, ``strict=True``, ``separation=False``,
    ``search_time_limit=20``), for every pair unless its own say otherwise. ``threads``: per pair (default every
    processor here; on a cluster, the workers' ``threads`` resource or the
    host's processors shared by its workers). ``grid_cache``: "auto" or a
    folder for the models' grids. ``moved`` (an extension, "ply") and
    ``picture`` add out/NAME/moved.EXT and out/NAME/picture.png, and
    ``report="html"`` out/NAME/report.html, linked from out/index.html.
    ``tasks_per_model``: on a cluster, how many tasks a model's pairs are
    split into (default: enough for twice as many tasks as workers).
    """
    title = f"cloudreg.batch: {os.fspath(pairs)}" if isinstance(pairs, (str, os.PathLike)) else "cloudreg.batch"
    listed = _pairs(pairs)
    common = [_option_text(k, v) for k, v in options.items() if v is not None]
    listed = [(n, m, d, _merged(common, o)) for n, m, d, o in listed]
    for name, _, _, own in listed:
        _cloudreg.check_pair(name, own)  # a bad value refused before any work
    moved_extension = (moved or "").lstrip(".")
    pages = _report_kind(report, out)
    if grid_cache not in (None, "auto") and not os.path.isdir(grid_cache):
        raise ValueError(f"grid_cache takes 'auto' or a folder, not {grid_cache!r}")
    if client is not None:
        # The workers' folders are not the caller's: every path absolute.
        listed = [(n, os.path.abspath(m), os.path.abspath(d),
                   [(k, os.path.abspath(v) if k == "config" else v) for k, v in own])
                  for n, m, d, own in listed]
        out = os.path.abspath(out) if out else out
        grid_cache = os.path.abspath(grid_cache) if grid_cache not in (None, "auto") else grid_cache
    arguments = (grid_cache or "", os.fspath(out) if out else "", moved_extension, bool(picture), pages)
    summary = _Summary(arguments[1]) if out else None
    outcomes: Dict[str, Dict[str, Any]] = {}

    def on_outcome(outcome):
        if outcome["name"] in outcomes:  # a group run again after its worker was lost
            return
        outcomes[outcome["name"]] = outcome
        if summary:
            summary.add(outcome)

    try:
        if client is None:
            count = _threads(threads)
            for name, model, data, own in listed:
                _, runner = _runner(arguments[0], count, *arguments[1:])
                on_outcome(runner.run(name, model, data, own, count))
        else:
            workers = max(1, len(client.scheduler_info()["workers"]))
            models = len({pair[1] for pair in listed})
            per_model = tasks_per_model or max(1, math.ceil(2 * workers / models))
            _dask_outcomes(client, _groups(listed, per_model), threads, arguments, on_outcome)
    finally:
        if summary:
            summary.close()
            text = _cloudreg.batch_summary_json([(n, m, d) for n, m, d, _ in listed], list(outcomes.values()))
            _write_whole(arguments[1], "summary.json", text)
            # As the program: an index in any build with the page template,
            # linking the pages of the pairs that wrote one.
            if _cloudreg.has_page_template():
                linked = [n for n, _, _, _ in listed
                          if pages and n in outcomes and os.path.isfile(os.path.join(arguments[1], n, "report.html"))]
                _write_whole(arguments[1], "index.html", _cloudreg.batch_index_page(title, text, linked))
    return [_result(outcomes[name]) for name, _, _, _ in listed if name in outcomes]


def _status(results: Sequence[PairResult], total: int) -> int:
    statuses = {r.status for r in results}
    if 1 in statuses:
        return 1
    if 3 in statuses or len(results) < total:
        return 3
    return 4 if 4 in statuses else 0


def _options(extra: List[str]) -> Dict[str, Any]:
    """--NAME VALUE, --NAME=VALUE and the switches, as keyword arguments."""
    options: Dict[str, Any] = {}
    i = 0
    while i < len(extra):
        argument = extra[i]
        if not argument.startswith("--"):
            raise ValueError(f"unexpected argument {argument!r}")
        name, equals, value = argument[2:].partition("=")
        if _cloudreg.is_batch_switch(name):
            options[name.replace("-", "_")] = True
        elif not _cloudreg.is_batch_option(name):
            raise ValueError(f"unknown option --{name}")
        else:
            if not equals:
                i += 1
                if i >= len(extra):
                    raise ValueError(f"--{name} needs a value")
                value = extra[i]
            options[name.replace("-", "_")] = value
        i += 1
    return options


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m cloudreg.batch",
                                     description="Aligns the pairs of a CSV file as cloudreg-align --batch does, "
                                                 "here or on a Dask cluster.")
    parser.add_argument("pairs", help="the batch's CSV file: name,model,data and option columns")
    parser.add_argument("--out", required=True, help="the folder for every pair's files and the summary")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", help="a Dask scheduler's address, tcp://HOST:PORT")
    where.add_argument("--local-workers", type=int, help="a Dask cluster of N worker processes on this machine")
    parser.add_argument("--threads", type=int, help="threads per pair")
    parser.add_argument("--grid-cache", help="'auto' or a folder for the models' grids")
    parser.add_argument("--moved", help="the moved data's kind, as an extension (ply)")
    parser.add_argument("--picture", action="store_true", help="out/NAME/picture.png as well")
    parser.add_argument("--report", help="the pages' kind, html: out/NAME/report.html, linked from out/index.html")
    known, extra = parser.parse_known_args(argv)
    try:
        options = _options(extra)
        pairs = _pairs(known.pairs)
    except ValueError as error:
        print(f"cloudreg.batch: {error}", file=sys.stderr)
        return 2 if "unknown option" in str(error) or "needs a value" in str(error) else 1
    client = cluster = None
    try:
        if known.scheduler or known.local_workers:
            from distributed import Client, LocalCluster
            if known.scheduler:
                client = Client(known.scheduler)
            else:
                cluster = LocalCluster(n_workers=known.local_workers, threads_per_worker=1, processes=True)
                client = Client(cluster)
        results = align_pairs(pairs, known.out, client, threads=known.threads, grid_cache=known.grid_cache,
                              moved=known.moved, picture=known.picture, report=known.report, **options)
    except ValueError as error:
        print(f"cloudreg.batch: {error}", file=sys.stderr)
        return 1
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
    for result in results:
        if result.status == 1:
            print(f"cloudreg.batch: {result.name}: {result.message}", file=sys.stderr)
    return _status(results, len(pairs))


if __name__ == "__main__":
    sys.exit(main())
