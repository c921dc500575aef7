"""Tests of smooth.py run by the real library, through tarn-host (scripting/tarn_testing.py).

    TARN_HOST=../../build/native/tarn-host PYTHONPATH=../../scripting python3 -m pytest library_test.py
    TARN_HOST=../../build/native/tarn-host PYTHONPATH=../../scripting python3 library_test.py
"""

from pathlib import Path

import numpy as np

import tarn_testing

HERE = Path(__file__).resolve().parent


def series(values, time_basis=1.0, data_type=2.0):
    values = np.asarray(values, dtype=float)
    return {"timestamps": np.arange(values.size, dtype=float) * 7.0, "data": values,
            "time_basis": time_basis, "data_type": data_type}


def test_the_smoothed_series_comes_back_as_a_time_series():
    inflow = series([1.0, 3.0, 5.0, 7.0, 9.0])
    smoothed, peak = tarn_testing.Model(HERE).call(inflow, 2.0)
    np.testing.assert_array_equal(smoothed["timestamps"], inflow["timestamps"])
    np.testing.assert_array_equal(smoothed["data"], [1.0, 2.0, 4.0, 6.0, 8.0])
    assert (smoothed["time_basis"], smoothed["data_type"]) == (1.0, 2.0)  # passed on unchanged
    assert peak == 8.0


def test_a_series_longer_than_max_points_is_refused():
    try:
        tarn_testing.Model(HERE).call(series(np.ones(401)), 3.0)
    except tarn_testing.TarnError as e:
        assert "smoothed" in e.message or "Output #0" in e.message, e.message
        assert "are reserved" in e.message, e.message
    else:
        raise AssertionError("401 points fitted into a reservation of 400")


if __name__ == "__main__":
    tarn_testing.run_tests(globals())
