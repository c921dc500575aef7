"""Moving average of an inflow time series, returned to GoldSim as a time series.

Inputs, in the order of "inputs" in Tarn.json:
  inflow   timeseries  a series of scalars (one value per time point)
  window   scalar      number of time points to average over (1 or more)

Outputs, in the order of "outputs":
  smoothed  timeseries  the trailing moving average at every time point of the inflow
  peak      scalar      the largest value of the smoothed series

A time series arrives as a dictionary: "timestamps" (1-D array), "data" (1-D for a series of
scalars, 2-D rows x time for vectors, 3-D for matrices), "time_basis" and "data_type"
(floats that GoldSim uses; pass them on unchanged). The arrays view GoldSim's memory for the
duration of the call only: copy them (np.array(x)) to keep them.
"""

from __future__ import annotations  # tarn.TimeSeries is for type checkers only

import numpy as np

import tarn


def moving_average(inflow: tarn.TimeSeries, window: float) -> tuple[tarn.TimeSeries, float]:
    values = inflow["data"]
    if values.ndim != 1:
        tarn.error(f"inflow must be a series of scalars, got data of shape {values.shape}")
    points = values.shape[0]
    if points == 0:
        tarn.error("inflow has no time points")
    if not (window >= 1 and float(window).is_integer()):
        tarn.error(f"window must be a whole number of time points (1 or more), got {window}")
    width = int(window)
    if width > points:
        tarn.log(f"window of {width} points is longer than the series ({points} points)", tarn.WARNING)

    # The average of the last `width` values at every point; fewer at the start.
    sums = np.concatenate((np.zeros(1), np.cumsum(values)))
    end = np.arange(1, points + 1)
    start = np.maximum(end - width, 0)
    smoothed = (sums[end] - sums[start]) / (end - start)

    tarn.log(f"Smoothed {points} points over a window of {width}; peak {smoothed.max():.2f}")
    series: tarn.TimeSeries = {
        "timestamps": np.array(inflow["timestamps"]),  # a copy: the input view ends with the call
        "data": smoothed,
        "time_basis": inflow["time_basis"],
        "data_type": inflow["data_type"],
    }
    return series, float(smoothed.max())
