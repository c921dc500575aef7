"""Lookup tables of one, two and three dimensions, built from a few scalars and returned to GoldSim.

Inputs, in the order of "inputs" in Tarn.json:
  weir_width        scalar     spillway crest width, m
  weir_coefficient  scalar     discharge coefficient of the crest, m^0.5/s
  pan_factor        scalar     ratio of lake to pan evaporation
  basin             vector[3]  bed level (m), full supply level (m), storage at full supply level (ML)

Outputs, in the order of "outputs" (each a GoldSim lookup table):
  level_storage    1-D  storage (ML) by water level (m)
  spillway_rating  2-D  outflow (m3/s) by head over the crest (m, rows) and gate opening (fraction, columns)
  evaporation      3-D  lake evaporation (mm/day) by month (rows), air temperature (deg C, columns)
                        and wind speed (m/s, layers)

A table is a dictionary: "table_dim" (1, 2 or 3), "row_labels", "col_labels" (2-D and 3-D),
"layer_labels" (3-D) and "data" shaped (rows,), (rows, columns) or (rows, columns, layers).
Lists and NumPy arrays both work.
"""

from __future__ import annotations  # tarn.LookupTable is for type checkers only

import numpy as np
from numpy.typing import NDArray

import tarn

HEADS = np.array([0.0, 0.25, 0.5, 1.0, 1.5, 2.0])
OPENINGS = np.array([0.25, 0.5, 0.75, 1.0])
MONTHS = np.arange(1.0, 13.0)
TEMPERATURES = np.array([5.0, 15.0, 25.0])
WINDS = np.array([0.0, 2.0, 4.0])


def level_storage(bed: float, full_level: float, full_storage: float, points: int = 11) -> tarn.LookupTable:
    levels = np.linspace(bed, full_level, points)
    depth = (levels - bed) / (full_level - bed)
    return {"table_dim": 1, "row_labels": levels, "data": full_storage * depth ** 2.5}


def spillway_rating(width: float, coefficient: float) -> tarn.LookupTable:
    # Weir equation Q = C * B * h^1.5, scaled by how far the gate is open.
    flow = coefficient * width * HEADS[:, None] ** 1.5 * OPENINGS[None, :]
    return {"table_dim": 2, "row_labels": HEADS, "col_labels": OPENINGS, "data": flow}


def evaporation(pan_factor: float) -> tarn.LookupTable:
    # Summer in January (southern hemisphere); warmer and windier days evaporate more.
    season = 1.0 + 0.5 * np.cos(2.0 * np.pi * (MONTHS - 1.0) / 12.0)
    data = (pan_factor * season[:, None, None]
            * (0.3 + 0.04 * TEMPERATURES[None, :, None])
            * (1.0 + 0.25 * WINDS[None, None, :]))
    return {"table_dim": 3, "row_labels": MONTHS, "col_labels": TEMPERATURES,
            "layer_labels": WINDS, "data": data}


def build_tables(weir_width: float, weir_coefficient: float, pan_factor: float,
                 basin: NDArray[np.float64]) -> tuple[tarn.LookupTable, tarn.LookupTable, tarn.LookupTable]:
    bed, full_level, full_storage = (float(x) for x in basin)
    if full_level <= bed:
        tarn.error(f"full supply level ({full_level} m) must be above the bed level ({bed} m)")
    if weir_width <= 0.0 or weir_coefficient <= 0.0:
        tarn.error(f"weir width and coefficient must be positive, got {weir_width} and {weir_coefficient}")
    tarn.log(f"Tables for a {weir_width:g} m weir and a basin from {bed:g} m to {full_level:g} m")
    return (level_storage(bed, full_level, full_storage),
            spillway_rating(weir_width, weir_coefficient),
            evaporation(pan_factor))
