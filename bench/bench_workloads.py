"""Script functions for the benchmarks.

Tarn and the hand-written floor call the same functions with the same arguments. Each one does
as little as possible (results are built once, at import) so that the time measured is the
bridge's, not the script's.
"""

import numpy as np

_VECTOR = np.linspace(0.0, 1.0, 100)
_SERIES_TIMES = np.arange(365.0)
_SERIES = {
    "time_basis": 0.0,
    "data_type": 1.0,
    "timestamps": _SERIES_TIMES,
    "data": np.cos(_SERIES_TIMES / 58.0),
}
_TABLE = {
    "table_dim": 2,
    "row_labels": np.arange(10.0),
    "col_labels": np.arange(10.0) * 10.0,
    "data": np.arange(100.0).reshape(10, 10) / 7.0,
}
_MIXED_RESULT = (1.5, 2.5, 3.5, 4.5, 5.5, _VECTOR, _SERIES, _TABLE)
_ONE_RESULT = (0.25,)


def scalar(x):
    """One scalar in, twice it out."""
    return (x * 2.0,)


def mixed(s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, vector, matrix, series):
    """Ten scalars, a vector, a matrix and a time series in; five scalars, a vector, a time
    series and a 2-D lookup table out."""
    return _MIXED_RESULT


def one_input(value):
    """One array or time series in, one scalar out; the input is not read."""
    return _ONE_RESULT


_VECTORS = {n: np.arange(float(n)) for n in (10000, 100000, 1000000)}


def vector_out_10000(x):
    """One scalar in, a prebuilt vector of 10,000 out."""
    return (_VECTORS[10000],)


def vector_out_100000(x):
    """One scalar in, a prebuilt vector of 100,000 out."""
    return (_VECTORS[100000],)


def vector_out_1000000(x):
    """One scalar in, a prebuilt vector of 1,000,000 out."""
    return (_VECTORS[1000000],)
