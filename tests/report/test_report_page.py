"""cloudreg-align --report in a real browser: headless Chromium, network off, on two small alignments made here and a batch's index.

A scan in millimetres far from the origin (separated), and a symmetric shape (ambiguous, with a runner-up).
"""

import json
import os
import pathlib
import subprocess

import numpy as np
import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from conftest import assert_only_the_file_was_asked_for, canvas_picture, open_page, rotation, severe, surface

PROGRAM = os.environ["CLOUDREG_ALIGN"]
QUICK = ["--points", "200", "--grid-size", "64", "--separation-time", "0.3"]


def scan_in_millimetres(rng):
    """An ellipsoid with a knob off its axes, in map coordinates: nothing maps it onto itself."""
    points = np.concatenate([surface(rng, 3000, [150, 100, 60]), surface(rng, 1000, 40) + [90, 50, 40]])
    rng.shuffle(points)
    points += [412000.0, 5300000.0, 210.0]
    model, data = points[:3000], points[3000:]
    centre = data.mean(axis=0)
    data = (data - centre) @ rotation([0.3, -1, 0.4], 50).T + centre + [15, -7, 4] + rng.normal(0, 0.3, data.shape)
    return model, data


def ellipsoid(rng):
    """An ellipsoid's surface: a half turn about any axis maps it onto itself."""
    return surface(rng, 3000, [3.0, 2.0, 1.0]), surface(rng, 800, [3.0, 2.0, 1.0]) @ rotation([1, 1, 0], 40).T


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    """{name: (page path, the run's JSON)} for both shapes."""
    folder = tmp_path_factory.mktemp("reports")
    rng = np.random.default_rng(5)
    out = {}
    for name, make, status in (("scan", scan_in_millimetres, 0), ("symmetric", ellipsoid, 4)):
        model, data = make(rng)
        np.savetxt(folder / f"{name}-model.xyz", model, fmt="%.4f")
        np.savetxt(folder / f"{name}-data.xyz", data, fmt="%.4f")
        page, run = folder / f"{name}.html", folder / f"{name}.json"
        done = subprocess.run([PROGRAM, f"{name}-model.xyz", f"{name}-data.xyz", *QUICK, "--report", page.name,
                               "--json", run.name], cwd=folder, capture_output=True, text=True)
        assert done.returncode == status, done.stderr
        out[name] = (page, json.loads(run.read_text()))
    return out


def figure_at(driver, key):
    return driver.find_element(By.CSS_SELECTOR, f'[data-key="{key}"]').text


@pytest.mark.parametrize("name", ["scan", "symmetric"])
def test_the_page_opens_offline_and_draws(browser, reports, name):
    page, run = reports[name]
    assert page.stat().st_size < 10_000_000
    open_page(browser, page)
    assert severe(browser) == []
    assert_only_the_file_was_asked_for(browser)

    labels = [b.text for b in browser.find_elements(By.CSS_SELECTOR, '#toolbar [role="group"] button')]
    ambiguous = run["separation"]["ambiguous"]
    assert labels == (["Before", "After", "Runner-up"] if ambiguous else ["Before", "After"])
    pictures = {}
    for label in labels:
        browser.find_element(By.XPATH, f'//button[text()="{label}"]').click()
        pictures[label] = canvas_picture(browser)
        # Not one flat colour: both clouds drawn, over more than a few stray pixels.
        colours, counts = np.unique(pictures[label].reshape(-1, 3), axis=0, return_counts=True)
        assert len(colours) >= 3 and 1 - counts.max() / counts.sum() > 0.01, label
    for a in labels:
        for b in labels:
            if a < b:
                assert np.abs(pictures[a].astype(int) - pictures[b].astype(int)).sum() > 0, (a, b)
    # Larger points cover more of the view.
    browser.execute_script("const s = document.querySelector('input[type=range]'); s.value = 8;"
                           "s.dispatchEvent(new Event('input'));")
    background = pictures[labels[-1]][0, 0]
    covered = [(picture != background).any(axis=2).mean() for picture in (pictures[labels[-1]], canvas_picture(browser))]
    assert covered[1] > 1.5 * covered[0]

    # The figures of the certificate, as the JSON has them.
    assert float(figure_at(browser, "rms_error")) == pytest.approx(run["rms_error"], rel=1e-3, abs=1e-12)
    assert float(figure_at(browser, "gap")) == pytest.approx(run["gap"], rel=1e-3, abs=1e-12)
    separation = run["separation"]
    assert figure_at(browser, "separation_angle") == "10\u00b0"
    text = browser.find_element(By.ID, "facts").text
    assert separation["statement"] in text
    if ambiguous:
        up = separation["runner_up"]
        assert float(figure_at(browser, "runner_up_angle").rstrip("\u00b0")) == pytest.approx(
            up["rotation_angle_deg"], rel=1e-3)
        assert float(figure_at(browser, "runner_up_rms_error")) == pytest.approx(up["rms_error"], rel=1e-3)
    else:
        assert float(figure_at(browser, "separation_rms_lower_bound")) == pytest.approx(
            separation["rms_lower_bound"], rel=1e-3, abs=1e-12)
    assert float(figure_at(browser, "refinement_rms_error")) == pytest.approx(
        run["refinement"]["rms_error"], rel=1e-3)
    assert run["files"]["model"] in figure_at(browser, "model_file")


@pytest.fixture(scope="module")
def batch(tmp_path_factory):
    """A batch of two small pairs and one that fails, with --report html: its folder and summary.json."""
    folder = tmp_path_factory.mktemp("batch")
    # The example's clouds on coarse grids: a fraction of a second a pair.
    examples = pathlib.Path(__file__).resolve().parents[2] / "examples"
    for name in ("model.txt", "data.txt"):
        (folder / name).write_bytes((examples / name).read_bytes())
    # Out of order, so that sorting by name moves rows.
    (folder / "pairs.csv").write_text("name,model,data,grid-size\n"
                                      "zeta,model.txt,data.txt,50\n"
                                      "missing,model.txt,nothing.txt,\n"
                                      "alpha,model.txt,data.txt,40\n")
    done = subprocess.run([PROGRAM, "--batch", "pairs.csv", "--out", "out", "--report", "html", "--points", "300"],
                          cwd=folder, capture_output=True, text=True)
    assert done.returncode == 1, done.stderr
    return folder / "out", json.loads((folder / "out" / "summary.json").read_text())


def test_the_batch_index_sorts_and_links_each_report(browser, batch):
    out, summary = batch
    open_page(browser, out / "index.html")
    assert severe(browser) == []

    def column(key):
        return [cell.text for cell in browser.find_elements(By.CSS_SELECTOR, f'#summary tbody td[data-key="{key}"]')]

    assert column("name") == ["zeta", "missing", "alpha"]  # the CSV's order
    name = browser.find_element(By.CSS_SELECTOR, '#summary th[data-key="name"]')
    name.click()
    assert column("name") == ["alpha", "missing", "zeta"]
    assert name.get_attribute("aria-sort") == "ascending"
    name.click()
    assert column("name") == ["zeta", "missing", "alpha"]
    assert name.get_attribute("aria-sort") == "descending"
    browser.find_element(By.CSS_SELECTOR, '#summary th[data-key="status"]').click()
    statuses = {pair["name"]: pair["status"] for pair in summary["pairs"]}
    assert [statuses[n] for n in column("name")] == sorted(statuses.values())

    # The failed pair has no page; every link leads to a page that loads.
    links = {a.text: a.get_attribute("href") for a in browser.find_elements(By.CSS_SELECTOR, "#summary a")}
    assert sorted(links) == ["alpha", "zeta"]
    for pair, href in links.items():
        assert href == (out / pair / "report.html").as_uri() and (out / pair / "report.html").is_file()
    for href in links.values():
        browser.get(href)
        WebDriverWait(browser, 30).until(lambda d: d.execute_script("return document.body.dataset.ready === 'true'"))
        assert severe(browser) == []
