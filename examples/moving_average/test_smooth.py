"""Tests of smooth.py outside GoldSim, with the stand-in `tarn` module (scripting/tarn.py)
and what it recorded (scripting/tarn_stand_in.py).

    PYTHONPATH=../../scripting python3 -m pytest test_smooth.py
    PYTHONPATH=../../scripting python3 test_smooth.py      # without pytest
"""

import numpy as np

import tarn_stand_in
import smooth


def series(values):
    values = np.asarray(values, dtype=float)
    return {"timestamps": np.arange(values.size, dtype=float), "data": values,
            "time_basis": 1.0, "data_type": 0.0}


def test_trailing_average_with_short_start():
    tarn_stand_in.reset()
    tarn_stand_in.echo = False
    result, peak = smooth.moving_average(series([3.0, 6.0, 9.0, 0.0]), 2.0)
    assert result["data"].tolist() == [3.0, 4.5, 7.5, 4.5]
    assert result["timestamps"].tolist() == [0.0, 1.0, 2.0, 3.0]
    assert (result["time_basis"], result["data_type"], peak) == (1.0, 0.0, 7.5)


def test_window_of_one_returns_the_series():
    tarn_stand_in.reset()
    tarn_stand_in.echo = False
    result, _ = smooth.moving_average(series([1.0, 5.0, 2.0]), 1.0)
    assert result["data"].tolist() == [1.0, 5.0, 2.0]


def test_bad_window_is_rejected():
    for window in (0.0, 2.5, float("nan")):
        tarn_stand_in.reset()
        tarn_stand_in.echo = False
        try:
            smooth.moving_average(series([1.0, 2.0]), window)
        except RuntimeError:
            assert tarn_stand_in.errors and tarn_stand_in.errors[-1].startswith("window must be a whole number")
        else:
            raise AssertionError(f"window {window} was accepted")


if __name__ == "__main__":
    import tarn_testing

    tarn_testing.run_tests(globals())
