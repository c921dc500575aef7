"""Tests of tables.py run by the real library, through tarn-host (scripting/tarn_testing.py).

    TARN_HOST=../../build/native/tarn-host PYTHONPATH=../../scripting python3 -m pytest library_test.py
    TARN_HOST=../../build/native/tarn-host PYTHONPATH=../../scripting python3 library_test.py
"""

from pathlib import Path

import numpy as np

import tarn_testing

HERE = Path(__file__).resolve().parent
BASIN = np.array([102.5, 118.0, 20000.0])


def test_tables_of_one_two_and_three_dimensions_come_back_whole():
    storage, rating, evaporation = tarn_testing.Model(HERE).call(12.0, 1.7, 0.8, BASIN)
    assert storage["table_dim"] == 1 and storage["data"].shape == (11,)
    assert storage["row_labels"][0] == 102.5 and storage["data"][-1] == 20000.0
    assert rating["table_dim"] == 2 and rating["data"].shape == (6, 4)
    assert rating["data"][0].tolist() == [0.0] * 4  # no flow without head
    assert evaporation["table_dim"] == 3 and evaporation["data"].shape == (12, 3, 3)
    np.testing.assert_array_equal(evaporation["layer_labels"], [0.0, 2.0, 4.0])


def test_a_basin_without_depth_fails_with_the_scripts_message():
    try:
        tarn_testing.Model(HERE).call(12.0, 1.7, 0.8, np.array([110.0, 110.0, 1.0]))
    except tarn_testing.TarnError as e:
        assert "full supply level (110.0 m) must be above the bed level (110.0 m)" in e.message, e.message
        assert e.step == 1
    else:
        raise AssertionError("a basin without depth was accepted")


if __name__ == "__main__":
    tarn_testing.run_tests(globals())
