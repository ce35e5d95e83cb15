"""cloudreg.batch against the program's own batch: the same files here, on a
Dask cluster of worker processes, and with a worker killed mid-batch (every
pair reported once, with the same transform); the pairs' pages and their
index. The example's clouds on coarse grids keep each pair a fraction of a
second."""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import threading
import time

import pytest

from conftest import EXAMPLES
from cloudreg import batch

distributed = pytest.importorskip("distributed")

PROGRAM = pathlib.Path(os.environ.get("CLOUDREG_BINARY", "build/cloudreg")).with_name("cloudreg-align")

# Two model files, two grids of one of them, an ambiguous pair (a coarse grid
# on few points), a column's trim and a data file that is not there.
# The separation's proof ends on its cube budget, never on its wall-clock
# allowance, so that a loaded machine gives the same summary.
PROOF = {"separation_time": 1000}
PAIRS = """name,model,data,grid-size,points,trim
plain,model.txt,data.txt,80,400,
trimmed,model.txt,data.txt,80,400,0.2
coarse,other.txt,data.txt,50,500,
other,other.txt,data.txt,80,400,
missing,other.txt,nothing.txt,,,
"""


def summary(folder):
    """summary.csv's lines without the seconds, by name; each name once."""
    lines = (pathlib.Path(folder) / "summary.csv").read_text().splitlines()
    assert lines[0] == "name,status,rms_error,separation_ratio,ambiguous,seconds"
    names = [line.split(",")[0] for line in lines[1:]]
    assert len(names) == len(set(names)), lines
    return {line.split(",")[0]: line.rsplit(",", 1)[0] for line in lines[1:]}


def page_data(page):
    """The JSON object a report page was written with."""
    text = pathlib.Path(page).read_text()
    start = text.index('id="report-data">') + len('id="report-data">')
    return json.loads(text[start:text.index("</script>", start)])


def without_times(report):
    report = json.loads(report)
    report.pop("seconds")
    return report


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    """The pairs' folder, and the program's batch of them on 4 threads."""
    folder = tmp_path_factory.mktemp("batch")
    shutil.copy(EXAMPLES / "model.txt", folder / "model.txt")
    shutil.copy(EXAMPLES / "model.txt", folder / "other.txt")
    shutil.copy(EXAMPLES / "data.txt", folder / "data.txt")
    (folder / "pairs.csv").write_text(PAIRS)
    run = subprocess.run([str(PROGRAM), "--batch", "pairs.csv", "--out", "program", "--threads", "4",
                          "--separation-time", "1000"], cwd=folder,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 1, run.stderr
    return folder


def same_files(program, folder, names=("plain", "trimmed", "coarse", "other")):
    for name in names:
        assert (folder / name / "transform.txt").read_bytes() == \
            (program / "program" / name / "transform.txt").read_bytes(), name
    assert summary(folder) == summary(program / "program")


def test_here_writes_the_programs_files(program, monkeypatch):
    monkeypatch.chdir(program)
    results = batch.align_pairs("pairs.csv", out="here", threads=4, **PROOF)
    assert [r.name for r in results] == ["plain", "trimmed", "coarse", "other", "missing"]
    assert [r.status for r in results] == [0, 0, 4, 0, 1]
    assert results[2].ambiguous and "nothing.txt" in results[4].message and results[4].transform is None
    for name in ("plain", "coarse"):
        assert without_times((program / "here" / name / "report.json").read_text()) == \
            without_times((program / "program" / name / "report.json").read_text())
    same_files(program, program / "here")
    assert json.loads((program / "here" / "summary.json").read_text())["counts"]["failed"] == 1
    # The index as the program writes it without pages: the summary, linking nothing.
    index = page_data(program / "here" / "index.html")
    assert index["kind"] == "index" and index["reports"] == []
    assert index["summary"] == json.loads((program / "here" / "summary.json").read_text())


def test_pages_asked_for_are_written_and_linked_from_the_index(program, monkeypatch):
    monkeypatch.chdir(program)
    pairs = [pair for pair in batch._pairs("pairs.csv") if pair[0] in ("plain", "missing")]
    results = batch.align_pairs(pairs, out="pages", threads=4, report="html", **PROOF)
    assert [r.status for r in results] == [0, 1]
    index = page_data(program / "pages" / "index.html")
    assert index["reports"] == ["plain"]
    assert index["summary"] == json.loads((program / "pages" / "summary.json").read_text())
    plain = page_data(program / "pages" / "plain" / "report.html")
    assert plain["kind"] == "alignment" and plain["run"]["rms_error"] == results[0].report["rms_error"]
    assert not (program / "pages" / "missing" / "report.html").exists()


def test_a_bad_value_is_refused_before_any_work(program, tmp_path):
    pairs = [("fine", program / "model.txt", program / "data.txt"),
             {"name": "odd", "model": program / "model.txt", "data": program / "data.txt", "trim": "lots"}]
    with pytest.raises(ValueError, match="odd: --trim needs a number, not 'lots'"):
        batch.align_pairs(pairs, out=tmp_path / "out")
    assert not (tmp_path / "out").exists()
    with pytest.raises(ValueError, match="unknown option 'colour'"):
        batch.align_pairs(pairs[:1], colour="red")
    with pytest.raises(ValueError, match="report names the pages' kind, 'html', not 'pdf'"):
        batch.align_pairs(pairs[:1], out=tmp_path / "out", report="pdf")
    with pytest.raises(ValueError, match="report='html' needs out"):
        batch.align_pairs(pairs[:1], report="html")
    assert not (tmp_path / "out").exists()


@pytest.fixture(scope="module")
def cluster():
    """Two worker processes of 2 threads each, as `dask worker --resources threads=2` makes them."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, resources={"threads": 2},
                                  dashboard_address=None) as local, distributed.Client(local) as client:
        yield client


def test_a_cluster_writes_the_programs_files(program, cluster, monkeypatch):
    monkeypatch.chdir(program)
    results = batch.align_pairs("pairs.csv", out="cluster", client=cluster, tasks_per_model=2, report="html", **PROOF)
    assert [r.status for r in results] == [0, 0, 4, 0, 1]
    same_files(program, program / "cluster")
    # Each worker wrote its pairs' pages, the caller their index.
    assert page_data(program / "cluster" / "index.html")["reports"] == ["plain", "trimmed", "coarse", "other"]


def test_a_worker_killed_mid_batch_leaves_every_pair_done_once(program, cluster, monkeypatch):
    monkeypatch.chdir(program)
    pairs = [(f"{name}-{copy}", model, data, own) for copy in range(3)
             for name, model, data, own in batch._pairs("pairs.csv") if name != "missing"]
    done = {}
    runner = threading.Thread(target=lambda: done.update(
        results=batch.align_pairs(pairs, out="killed", client=cluster, tasks_per_model=6, **PROOF)))
    runner.start()
    summary_file = program / "killed" / "summary.csv"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and (not summary_file.exists() or len(summary_file.read_text().splitlines()) < 2):
        time.sleep(0.02)
    victim = next(iter(cluster.run(os.getpid).values()))
    os.kill(victim, signal.SIGKILL)
    runner.join(120)
    assert not runner.is_alive()
    assert [r.name for r in done["results"]] == [p[0] for p in pairs]
    lines = summary(program / "killed")
    assert sorted(lines) == sorted(p[0] for p in pairs)
    for name, *_ in pairs:
        original = name.rsplit("-", 1)[0]
        assert (program / "killed" / name / "transform.txt").read_bytes() == \
            (program / "program" / original / "transform.txt").read_bytes(), name
        assert lines[name].split(",", 1)[1] == summary(program / "program")[original].split(",", 1)[1]
