"""Type stub of `tarn`, the module that the Tarn library builds into its embedded Python.

Put this file where your editor or type checker looks for stubs (beside your script, or on
its stub path) to get completion and checks for `import tarn`:

    MYPYPATH=path/to/scripting mypy model.py

`TimeSeries` and `LookupTable` exist for type checking only: write them in annotations as
strings ("tarn.TimeSeries") or start the script with `from __future__ import annotations`.
"""

from typing import Final, NoReturn, SupportsIndex, TypedDict, type_check_only

import numpy as np
from numpy.typing import ArrayLike, NDArray

ERROR: Final = 0
WARNING: Final = 1
INFO: Final = 2
DEBUG: Final = 3

def log(message: str, level: SupportsIndex = 2, /) -> None:
    """Write a message to the Tarn log file.

    level: tarn.ERROR (0), tarn.WARNING (1), tarn.INFO (2, the default) or tarn.DEBUG (3);
    any other value is INFO. The line is written only when the configuration's "log_level"
    lets that level through.
    """

def error(message: str, /) -> NoReturn:
    """Signal a fatal error to GoldSim and terminate the simulation.

    Writes the message to the log as an ERROR line and raises RuntimeError. The calculation
    call then fails with status 1, even if the script catches the exception.
    """

@type_check_only
class TimeSeries(TypedDict):
    """A time series, as a "timeseries" input arrives and as an output is returned.

    "data" is (T,) for a series of scalars, (rows, T) for vectors, (rows, columns, T) for
    matrices: time is the last axis. Inputs view GoldSim's memory during the call only.
    """

    timestamps: NDArray[np.float64]
    data: NDArray[np.float64]
    time_basis: float
    data_type: float

@type_check_only
class _LookupTableKeys(TypedDict):
    table_dim: int
    row_labels: ArrayLike
    data: ArrayLike

@type_check_only
class LookupTable(_LookupTableKeys, total=False):
    """A lookup table returned for a "table" output.

    "table_dim" is 1, 2 or 3; "col_labels" is needed from 2 dimensions, "layer_labels" for 3.
    "data" is shaped (rows,), (rows, columns) or (rows, columns, layers).
    """

    col_labels: ArrayLike
    layer_labels: ArrayLike
