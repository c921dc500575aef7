"""Tests of reservoir.py outside GoldSim, with the stand-in `tarn` module (scripting/tarn.py)
and what it recorded (scripting/tarn_stand_in.py).

    PYTHONPATH=../../scripting python3 -m pytest test_reservoir.py
    PYTHONPATH=../../scripting python3 test_reservoir.py      # without pytest
"""

import importlib

import numpy as np

import tarn
import tarn_stand_in
import reservoir

PARAMS = np.array([1000.0, 500.0, 2.0])  # capacity ML, initial storage ML, full area km2


def fresh():
    """A newly imported script, as at the start of a GoldSim run."""
    tarn_stand_in.reset()
    tarn_stand_in.echo = False
    return importlib.reload(reservoir)


def test_first_day_balance():
    model = fresh()
    storage, supply, spill, evaporation, shortfall = model.water_balance(40.0, 25.0, 3.0, PARAMS)
    expected_evaporation = 3.0 * 2.0 * 0.5 ** (2.0 / 3.0)
    assert abs(evaporation - expected_evaporation) < 1e-12
    assert (supply, spill, shortfall) == (25.0, 0.0, 0.0)
    assert abs(storage - (500.0 + 40.0 - expected_evaporation - 25.0)) < 1e-12


def test_storage_carries_over_between_calls():
    model = fresh()
    first = model.water_balance(10.0, 0.0, 0.0, PARAMS)[0]
    second = model.water_balance(10.0, 0.0, 0.0, PARAMS)[0]
    assert (first, second) == (510.0, 520.0)


def test_spill_above_capacity():
    model = fresh()
    storage, _, spill, _, _ = model.water_balance(800.0, 0.0, 0.0, PARAMS)
    assert (storage, spill) == (1000.0, 300.0)


def test_shortfall_is_logged_once_as_a_warning():
    model = fresh()
    empty = np.array([1000.0, 0.0, 2.0])
    for _ in range(3):
        storage, supply, _, _, shortfall = model.water_balance(5.0, 20.0, 1.0, empty)
    assert (storage, supply, shortfall) == (0.0, 5.0, 15.0)
    warnings = [text for level, text in tarn_stand_in.messages if level == tarn.WARNING]
    assert warnings == ["Day 1: demand not met, short by 15.0 ML"]


def test_negative_inflow_is_rejected():
    model = fresh()
    try:
        model.water_balance(-1.0, 0.0, 0.0, PARAMS)
    except RuntimeError as e:
        assert str(e) == "Day 1: inflow must not be negative, got -1.0 ML/day"
    else:
        raise AssertionError("negative inflow was accepted")
    assert tarn_stand_in.pending_error == "Day 1: inflow must not be negative, got -1.0 ML/day"


if __name__ == "__main__":
    import tarn_testing

    tarn_testing.run_tests(globals())
