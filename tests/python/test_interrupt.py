"""A long search stopped from outside: Ctrl-C, and an exception of the progress callable."""

import _thread
import os
import signal
import threading
import time

import pytest

import cloudreg

# A search of the example that runs for minutes, one rotation cube after
# another; the Python-level interrupt is seen between two cubes.
MANY_CUBES = dict(mse_threshold=2e-5, trim_fraction=0.1)
# A tolerance so small that the first rotation cube's bounds alone take
# minutes: only the signal itself, through the search's stop flag, ends it.
ONE_LONG_CUBE = dict(mse_threshold=1e-9)

INTERRUPTS = {
    "interrupt_main between cubes": (MANY_CUBES, _thread.interrupt_main),
    "SIGINT inside a cube": (ONE_LONG_CUBE, lambda: os.kill(os.getpid(), signal.SIGINT)),
}


@pytest.mark.parametrize("case", INTERRUPTS.keys())
def test_ctrl_c_stops_the_search(small, case):
    model, data, settings = small
    endless, interrupt = INTERRUPTS[case]
    built = cloudreg.Model(model, grid_size=settings["grid_size"])
    search = {k: v for k, v in settings.items() if k not in ("grid_size", "expand_factor")}
    events = []
    timer = threading.Timer(0.3, interrupt)
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            built.register(data, progress=events.append, **dict(search, **endless))
    finally:
        timer.cancel()
    # Stopped where it was: well before the minutes the search would take.
    assert time.monotonic() - start < 5.0
    assert events  # it was searching when stopped
    # The model is still whole, the interpreter's handler back, and the next search runs to its end.
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert built.register(data, **search).stopped_by == "tolerance_met"


def test_progress_exception_stops_the_search_and_propagates(small):
    model, data, settings = small
    events = []

    def progress(event):
        events.append(event)
        if len(events) == 3:
            raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="enough"):
        cloudreg.register(model, data, progress=progress, **dict(settings, **MANY_CUBES))
    assert len(events) == 3
    assert set(events[0]) == {"rotation_cubes_processed", "error", "lower_bound", "epsilon", "seconds"}
    assert events[0]["seconds"] < events[2]["seconds"]
    assert events[2]["lower_bound"] <= events[2]["error"]


def test_a_progress_callable_that_registers_again_leaves_ctrl_c_working(small):
    # The nested call restores what it found, the outer one the interpreter's handler.
    model, data, settings = small
    built = cloudreg.Model(model, grid_size=settings["grid_size"])
    search = {k: v for k, v in settings.items() if k not in ("grid_size", "expand_factor")}
    timers = []

    def progress(event):
        if not timers:
            built.register(data, **search)
            timers.append(threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT)))
            timers[0].start()

    start = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            built.register(data, progress=progress, **dict(search, **ONE_LONG_CUBE))
    finally:
        for timer in timers:
            timer.cancel()
    assert time.monotonic() - start < 5.0
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
