"""Tests of reservoir.py run by the real library, through tarn-host (scripting/tarn_testing.py).

    TARN_HOST=../../build/native/tarn-host PYTHONPATH=../../scripting python3 -m pytest library_test.py
    TARN_HOST=../../build/native/tarn-host PYTHONPATH=../../scripting python3 library_test.py
"""

import csv
import importlib
from pathlib import Path

import numpy as np

import tarn_stand_in
import tarn_testing

HERE = Path(__file__).resolve().parent


def days(count):
    """The first `count` days of inputs.csv, as the script receives them."""
    with open(HERE / "inputs.csv", newline="") as f:
        rows = list(csv.DictReader(f))[:count]
    return [(float(r["inflow"]), float(r["demand"]), float(r["evaporation"]),
             np.array([float(r["capacity"]), float(r["initial_storage"]), float(r["full_area"])])) for r in rows]


def test_the_library_computes_what_the_function_returns():
    steps = days(60)
    outputs = tarn_testing.Model(HERE).run(steps)
    tarn_stand_in.reset()
    tarn_stand_in.echo = False
    import reservoir
    direct = importlib.reload(reservoir)
    assert len(outputs) == 60
    for day, (step, written) in enumerate(zip(steps, outputs), 1):
        assert written == direct.water_balance(*step), f"day {day}"


def test_negative_inflow_fails_the_step_with_the_scripts_message():
    steps = days(3)
    steps[2] = (-3.5,) + steps[2][1:]
    try:
        tarn_testing.Model(HERE).run(steps)
    except tarn_testing.TarnError as e:
        assert "Tarn Error: Day 3: inflow must not be negative, got -3.5 ML/day" in e.message
        assert e.step == 3
        assert len(e.outputs) == 2  # the days before it
    else:
        raise AssertionError("the library accepted a negative inflow")


if __name__ == "__main__":
    tarn_testing.run_tests(globals())
