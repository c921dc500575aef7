"""Daily water balance of one reservoir, called by Tarn on every GoldSim time step.

Inputs, in the order of "inputs" in Tarn.json:
  inflow       scalar     river inflow over the day, ML/day
  demand       scalar     water wanted by the town over the day, ML/day
  evaporation  scalar     lake evaporation, mm/day
  reservoir    vector[3]  capacity (ML), storage on the first day (ML), surface area when full (km2)

Outputs, in the order of "outputs":
  storage, supply, spill, evaporation loss, shortfall (storage in ML, the others in ML/day)

The storage is kept in this module between calls: Tarn imports the script once at the start
of a run and calls water_balance once per step, so module-level variables carry the state
from one day to the next. A new run imports the script afresh and starts from the initial
storage again.
"""

import numpy as np
from numpy.typing import NDArray

import tarn

# State carried from one call to the next.
_storage: float | None = None  # ML at the end of the previous day; None before the first call
_day = 0
_short = False   # whether the previous day ended with unmet demand


def water_balance(inflow: float, demand: float, evaporation: float,
                  reservoir: NDArray[np.float64]) -> tuple[float, float, float, float, float]:
    global _storage, _day, _short
    _day += 1

    # `reservoir` is a NumPy array that views GoldSim's memory for this call only;
    # taking its values as floats keeps them safely.
    capacity, initial, full_area = (float(x) for x in reservoir)

    if inflow < 0.0:
        tarn.error(f"Day {_day}: inflow must not be negative, got {inflow} ML/day")
    if demand < 0.0 or evaporation < 0.0:
        tarn.error(f"Day {_day}: demand and evaporation must not be negative "
                   f"(demand {demand}, evaporation {evaporation})")

    if _storage is None:
        if capacity <= 0.0 or not 0.0 <= initial <= capacity:
            tarn.error(f"Reservoir needs 0 <= initial storage <= capacity, "
                       f"got initial {initial} ML and capacity {capacity} ML")
        _storage = initial
        tarn.log(f"Reservoir: capacity {capacity:g} ML, starting at {initial:g} ML, "
                 f"{full_area:g} km2 when full")

    start = _storage
    # The lake's area shrinks with its volume (a bowl: area ~ volume^(2/3)).
    # 1 mm of evaporation over 1 km2 is 1 ML.
    area = full_area * (start / capacity) ** (2.0 / 3.0)
    evaporation_loss = min(evaporation * area, start)

    available = start + inflow - evaporation_loss
    supply = min(demand, available)
    available -= supply
    spill = max(available - capacity, 0.0)
    storage = _storage = available - spill
    shortfall = demand - supply

    if shortfall > 0.0 and not _short:
        tarn.log(f"Day {_day}: demand not met, short by {shortfall:.1f} ML", tarn.WARNING)
    elif shortfall == 0.0 and _short:
        tarn.log(f"Day {_day}: demand met again")
    _short = shortfall > 0.0
    tarn.log(f"Day {_day}: storage {storage:.1f} ML", tarn.DEBUG)

    return storage, supply, spill, evaporation_loss, shortfall
