"""A merge's page in a real browser: headless Chromium, network off, on views and a poses.json made here.

Three views placed in map coordinates (one flagged), one left unplaced; edges kept, pruned and left out, one of them a
pair that failed.
"""

import json
import os
import subprocess

import numpy as np
import pytest
from selenium.webdriver.common.by import By

from conftest import assert_only_the_file_was_asked_for, canvas_picture, open_page, rotation, severe, surface

WRITER = os.environ["CLOUDREG_MERGE_PAGE_WRITER"]
OFFSET = np.array([412000.0, 5300000.0, 210.0])


def rigid(axis, degrees, shift):
    t = np.eye(4)
    t[:3, :3] = rotation(axis, degrees)
    t[:3, 3] = shift
    return t


def edge(a, b, kept, pruned, reason, rms, fitness, ratio):
    return {"from": a, "to": b, "kept": kept, "pruned": pruned, "reason": reason, "transform": None,
            "rms_error": rms, "fitness": fitness, "separation_ratio": ratio, "ambiguous": False,
            "status": 1 if rms is None else 0, "report": f"edges/{a}-{b}/result.json"}


@pytest.fixture(scope="module")
def merge(tmp_path_factory):
    """The page, the poses and each view's points in the frame (None for the unplaced one)."""
    folder = tmp_path_factory.mktemp("merge")
    rng = np.random.default_rng(3)
    # Each view a different shape in its own place of the frame, its file in its own coordinates.
    in_frame = [surface(rng, 1500, [40, 25, 10]) + OFFSET,
                surface(rng, 1200, [15, 15, 30]) + OFFSET + [60, 0, 0],
                surface(rng, 900, [20, 8, 8]) + OFFSET + [20, 50, 5],
                surface(rng, 600, [5, 5, 5])]
    transforms = [np.eye(4), rigid([0, 0, 1], 70, [5, -3, 1]), rigid([1, 2, 0], -35, [-2, 8, 0]), None]
    names = ["scans/a.ply", "scans/b.ply", "scans/c.ply", "scans/lost.ply"]
    lines = []
    for i, (points, t) in enumerate(zip(in_frame, transforms)):
        own = points if t is None else (points - t[:3, 3]) @ t[:3, :3]  # inverse of x -> R x + t
        np.savetxt(folder / f"view{i}.xyz", own, fmt="%.6f")
        lines.append("-" if t is None else " ".join(f"{v:.17g}" for v in t.ravel()))
    (folder / "transforms.txt").write_text("\n".join(lines) + "\n")
    views = [{"file": name, "placed": t is not None, "flagged": i == 2,
              "reason": {2: "placed through one edge only", 3: "no edge to it kept: fitness 0.08 below 0.3"}.get(i, ""),
              "points": len(points), "transform": None if t is None else t.tolist()}
             for i, (name, points, t) in enumerate(zip(names, in_frame, transforms))]
    edges = [edge(0, 1, True, False, "separated, fitness 0.62", 0.021, 0.62, 3.1),
             edge(0, 2, True, False, "separated, fitness 0.41", 0.034, 0.41, 2.2),
             edge(0, 3, False, False, "fitness 0.08 below 0.3", 0.9, 0.08, 1.1),
             edge(1, 2, False, True, "disagrees with the kept edges by 14 degrees", 0.05, 0.35, 1.8),
             edge(1, 3, False, False, "the pair failed: no overlap", None, None, None)]
    poses = {"frame": 0, "views": views, "edges": edges, "settings": {"voxel": 0.5, "threads": 2}, "seconds": 1.5}
    (folder / "poses.json").write_text(json.dumps(poses, indent=2))
    page = folder / "report.html"
    done = subprocess.run([WRITER, "poses.json", "transforms.txt", page.name,
                           *[f"view{i}.xyz" for i in range(4)]], cwd=folder, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return page, poses, [None if t is None else p for p, t in zip(in_frame, transforms)]


def legend_boxes(driver):
    return driver.find_elements(By.CSS_SELECTOR, "#legend input[type=checkbox]")


def test_the_page_draws_and_each_view_toggles(browser, merge):
    page, poses, _ = merge
    open_page(browser, page)
    assert severe(browser) == []
    assert_only_the_file_was_asked_for(browser)

    everything = canvas_picture(browser)
    colours, counts = np.unique(everything.reshape(-1, 3), axis=0, return_counts=True)
    assert len(colours) >= 4 and 1 - counts.max() / counts.sum() > 0.01
    # The legend holds the placed views only, each shown.
    boxes = legend_boxes(browser)
    assert [b.get_attribute("data-view") for b in boxes] == ["0", "1", "2"]
    assert all(b.is_selected() for b in boxes)
    legend = browser.find_element(By.ID, "legend").text
    assert "scans/a.ply" in legend and "scans/c.ply (flagged)" in legend and "lost.ply" not in legend

    boxes[1].click()
    without_b = canvas_picture(browser)
    assert np.abs(without_b.astype(int) - everything.astype(int)).sum() > 0
    boxes[1].click()
    assert np.array_equal(canvas_picture(browser), everything)

    # The lines of the kept and pruned edges are drawn.
    browser.find_element(By.XPATH, '//label[normalize-space()="Edges"]/input').click()
    assert np.abs(canvas_picture(browser).astype(int) - everything.astype(int)).sum() > 0
    browser.find_element(By.XPATH, '//label[normalize-space()="Edges"]/input').click()

    # None leaves the background alone; All brings every view back.
    browser.find_element(By.XPATH, '//button[text()="None"]').click()
    assert not any(b.is_selected() for b in legend_boxes(browser))
    assert len(np.unique(canvas_picture(browser).reshape(-1, 3), axis=0)) == 1
    browser.find_element(By.XPATH, '//button[text()="All"]').click()
    assert np.array_equal(canvas_picture(browser), everything)

    browser.find_element(By.XPATH, '//button[text()="Along major axis"]').click()
    assert np.abs(canvas_picture(browser).astype(int) - everything.astype(int)).sum() > 0
    browser.find_element(By.XPATH, '//button[text()="Reset view"]').click()
    assert np.array_equal(canvas_picture(browser), everything)


def test_the_edges_and_the_views_left_unplaced_are_listed(browser, merge):
    page, poses, _ = merge
    open_page(browser, page)
    assert browser.find_element(By.CSS_SELECTOR, '[data-key="summary"]').text == \
        "3 of 4 views placed; 2 of 5 edges kept, 1 pruned, 2 left out"
    unplaced = browser.find_elements(By.CSS_SELECTOR, "#unplaced li")
    assert [li.text for li in unplaced] == ["scans/lost.ply: no edge to it kept: fitness 0.08 below 0.3"]
    assert "scans/c.ply is flagged: placed through one edge only" in browser.find_element(By.ID, "facts").text

    def column(key):
        return [td.text for td in browser.find_elements(By.CSS_SELECTOR, f'#edges tbody td[data-key="{key}"]')]

    assert column("state") == ["kept", "kept", "left out", "pruned", "left out"]
    assert column("reason") == [e["reason"] for e in poses["edges"]]
    assert column("from") == ["scans/a.ply"] * 3 + ["scans/b.ply"] * 2
    assert column("to")[2] == "scans/lost.ply"
    assert column("fitness")[:4] == ["0.62", "0.41", "0.08", "0.35"] and column("fitness")[4] == ""
    # Sorted by RMS error either way, the failed pair last.
    heading = browser.find_element(By.CSS_SELECTOR, '#edges th[data-key="rms_error"]')
    heading.click()
    assert column("rms_error") == ["0.021", "0.034", "0.05", "0.9", ""]
    heading.click()
    assert column("rms_error") == ["0.9", "0.05", "0.034", "0.021", ""]
    assert heading.get_attribute("aria-sort") == "descending"


def test_each_view_lands_where_its_transform_puts_it(browser, merge):
    page, _, in_frame = merge
    open_page(browser, page)
    origin = np.array(browser.execute_script("return window.cloudregReport.origin"))
    for i, expected in enumerate(in_frame):
        shown = browser.execute_script(f"return window.cloudregReport.positions({i})")
        if expected is None:
            assert shown is None
            continue
        # Every point shown (fewer than the page's cap), in the file's order; 16-bit steps of the view's extent.
        shown = np.array(shown).reshape(-1, 3) + origin
        extent = expected.max(axis=0) - expected.min(axis=0)
        assert shown.shape == expected.shape
        assert (np.abs(shown - expected) <= extent / 65535 + 1e-5).all(), i
