"""A long search stopped from outside: Ctrl-C, and an exception of the progress callable."""

import _thread
import threading
import time

import pytest

import cloudreg

# A search of the example that runs for minutes, one rotation cube after
# another (a far smaller tolerance would keep it inside a single cube's
# translation search for as long: the check comes between rotation cubes).
ENDLESS = dict(mse_threshold=2e-5, trim_fraction=0.1, grid_size=80)


def test_ctrl_c_stops_the_search(small):
    model, data, settings = small
    built = cloudreg.Model(model, grid_size=ENDLESS["grid_size"])
    search = {k: v for k, v in settings.items() if k not in ("grid_size", "expand_factor")}
    search.update(mse_threshold=ENDLESS["mse_threshold"], trim_fraction=ENDLESS["trim_fraction"])
    events = []
    timer = threading.Timer(0.3, _thread.interrupt_main)
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            built.register(data, progress=events.append, **search)
    finally:
        timer.cancel()
    # Stopped where it was: well before the minutes the search would take.
    assert time.monotonic() - start < 5.0
    assert events  # it was searching when stopped
    # The model is still whole, and the next search runs to its end.
    assert built.register(data, **dict(search, mse_threshold=settings["mse_threshold"], trim_fraction=0.0)).stopped_by == "tolerance_met"


def test_progress_exception_stops_the_search_and_propagates(small):
    model, data, settings = small
    events = []

    def progress(event):
        events.append(event)
        if len(events) == 3:
            raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="enough"):
        cloudreg.register(model, data, progress=progress, **dict(settings, **ENDLESS))
    assert len(events) == 3
    assert set(events[0]) == {"rotation_cubes_processed", "error", "lower_bound", "epsilon", "seconds"}
    assert events[0]["seconds"] < events[2]["seconds"]
    assert events[2]["lower_bound"] <= events[2]["error"]
