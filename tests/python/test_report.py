"""cloudreg.align(report=...): the page of cloudreg-align --report, its name checked before the run.

The page itself is tried in a browser by tests/report; here, what Python puts into it.
"""

import base64
import json

import numpy as np
import pytest

import cloudreg
from conftest import needs_open3d, rotation_about

pytestmark = needs_open3d


def page_data(path):
    """The JSON object the page shows, as its script reads it."""
    text = path.read_text()
    start = text.index('<script type="application/json" id="report-data">')
    start = text.index(">", start) + 1
    return json.loads(text[start:text.index("</script>", start)])


def floats(text):
    return np.frombuffer(base64.b64decode(text), dtype="<f4")


def test_the_page_holds_the_run_and_the_runner_up(tmp_path):
    # An ellipsoid's surface: the half turn fits as well, so the page has a runner-up to show.
    rng = np.random.default_rng(11)
    directions = rng.normal(size=(3800, 3))
    surface = directions / np.linalg.norm(directions, axis=1, keepdims=True) * [3.0, 2.0, 1.0] + [100.0, 0, 0]
    model, data = surface[:3000], (surface[3000:] - 100.0) @ rotation_about([1, 1, 0], 40).T
    page = tmp_path / "page.html"
    result = cloudreg.align(model, data, points=200, grid_size=64, separation_time=0.2, report=page)
    shown = page_data(page)
    run, scene = shown["run"], shown["scene"]
    assert shown["kind"] == "alignment"
    assert run["rms_error"] == result.rms_error and run["gap"] == result.gap
    assert run["files"]["data_kind"] == "NumPy array, 800 points"
    assert run["separation"]["ambiguous"] and result.separation.ambiguous
    np.testing.assert_array_equal(scene["after"], result.transform)
    np.testing.assert_array_equal(scene["runner_up"], result.separation.runner_up.transform)
    # Every point is shown (fewer than the page's limit), each with its distance under both poses.
    assert (scene["model"]["shown"], scene["data"]["shown"]) == (3000, 800)
    assert len(floats(scene["model"]["xyz"])) == 3 * 3000
    after = floats(scene["distance_after"])
    assert len(after) == len(floats(scene["distance_runner_up"])) == 800
    assert np.median(after) < 0.1  # on the surface, not an ellipsoid's length away
    # The shown model lies about the scene's origin, its offset kept in double precision.
    assert np.allclose(np.mean(floats(scene["model"]["xyz"]).reshape(-1, 3), axis=0) + scene["origin"],
                       model.mean(axis=0), atol=0.05)


@pytest.mark.parametrize("name, error, words", [
    ("report.txt", ValueError, "must end in .html"),
    ("missing/report.html", ValueError, "does not exist"),
    (3, TypeError, "file name"),
])
def test_a_name_it_cannot_write_is_refused_before_the_run(tmp_path, monkeypatch, name, error, words):
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(1)
    # A progress callback that fails the test shows that the search never began.
    with pytest.raises(error, match=words):
        cloudreg.align(rng.normal(size=(300, 3)), rng.normal(size=(100, 3)), report=name,
                       progress=lambda event: pytest.fail("the run began"))
    assert list(tmp_path.iterdir()) == []
