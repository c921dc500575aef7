"""Tests of tables.py outside GoldSim, with the stand-in `tarn` module (scripting/tarn.py)
and what it recorded (scripting/tarn_stand_in.py).

    PYTHONPATH=../../scripting python3 -m pytest test_tables.py
    PYTHONPATH=../../scripting python3 test_tables.py      # without pytest
"""

import numpy as np

import tarn
import tarn_stand_in
import tables

BASIN = np.array([100.0, 110.0, 5000.0])


def test_three_tables_with_their_shapes():
    tarn_stand_in.reset()
    tarn_stand_in.echo = False
    level, rating, evaporation = tables.build_tables(10.0, 1.7, 0.8, BASIN)
    assert level["table_dim"] == 1 and level["data"].shape == (11,)
    assert level["row_labels"][0] == 100.0 and level["row_labels"][-1] == 110.0
    assert level["data"][-1] == 5000.0
    assert rating["table_dim"] == 2 and rating["data"].shape == (6, 4)
    assert abs(rating["data"][3, 3] - 1.7 * 10.0) < 1e-12  # 1 m head, gate fully open
    assert evaporation["table_dim"] == 3 and evaporation["data"].shape == (12, 3, 3)
    assert tarn_stand_in.messages == [(tarn.INFO, "Tables for a 10 m weir and a basin from 100 m to 110 m")]


def test_basin_upside_down_is_rejected():
    tarn_stand_in.reset()
    tarn_stand_in.echo = False
    try:
        tables.build_tables(10.0, 1.7, 0.8, np.array([110.0, 100.0, 5000.0]))
    except RuntimeError as e:
        assert "must be above the bed level" in str(e)
    else:
        raise AssertionError("a full supply level below the bed was accepted")


if __name__ == "__main__":
    import tarn_testing

    tarn_testing.run_tests(globals())
