"""Shared fixtures: the shipped example, read as the program reads it."""

import os
import pathlib

import numpy as np
import pytest

import cloudreg
from cloudreg import _cloudreg

SOURCE_DIR = pathlib.Path(os.environ.get("CLOUDREG_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
EXAMPLES = SOURCE_DIR / "examples"

# align and its rules are left out of a build without Open3D.
needs_open3d = pytest.mark.skipif(not cloudreg.WITH_OPEN3D, reason="built without Open3D: no cloudreg.align")


def read_points(path):
    """A point file: the count, then x y z per line, each rounded once to float32."""
    with open(path) as file:
        count = int(file.readline())
        points = np.loadtxt(file, dtype=np.float32)
    assert points.shape == (count, 3)
    return points


def read_settings(path):
    """config.txt as keyword arguments, each value parsed as the program parses it (to double)."""
    entries = {}
    for line in open(path):
        line = line.split("#", 1)[0].strip()
        if "=" in line:
            key, value = (part.strip() for part in line.split("=", 1))
            entries[key] = value
    # The module's own table of the engine's keys: a key named wrongly there
    # would give another registration than the program's.
    settings = {}
    for key, (name, component) in _cloudreg.SETTING_KEYS.items():
        if key not in entries:
            continue
        value = int(entries[key]) if name == "grid_size" else float(entries[key])
        if component is None:
            settings[name] = value
        else:
            settings.setdefault(name, [0.0, 0.0, 0.0])[component] = value
    return {name: tuple(value) if isinstance(value, list) else value for name, value in settings.items()}


@pytest.fixture(scope="session")
def example():
    """(model, data, settings) of examples/."""
    return (read_points(EXAMPLES / "model.txt"), read_points(EXAMPLES / "data.txt"),
            read_settings(EXAMPLES / "config.txt"))


@pytest.fixture(scope="session")
def small(example):
    """The example on a coarse grid with a quarter of its data: a registration of a fraction of a second."""
    model, data, settings = example
    return model, data[::4].copy(), dict(settings, grid_size=80)


def rotation_about(axis, degrees):
    axis = np.asarray(axis, dtype=float) / np.linalg.norm(axis)
    angle = np.radians(degrees)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k


def angle_between(a, b):
    """Degrees of the rotation a^T b."""
    cosine = (np.trace(a.T @ b) - 1) / 2
    return np.degrees(np.arccos(np.clip(cosine, -1, 1)))
