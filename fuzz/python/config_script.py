"""The fixed script of the fuzz_config target.

Reads every input completely, compares what it received with what the target put into
GoldSim's input array, and returns plausible values for the configured outputs (now and then
slightly too large ones, which the library must refuse).
"""
import json
import math

import numpy as np
import tarn

# Set by the fuzz target before every call.
config_text = "{}"   # the configuration of this run
expected = b""       # the doubles the inputs must show, flattened as _flatten does
entropy = b""        # bytes that vary the returned values
# Set here when the inputs differ from what was expected; the target fails the run on it.
fault = ""

_LIMIT = 48  # keeps the returned arrays small


class _Bytes:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def next(self, modulo):
        if self.pos >= len(self.data):
            return 0
        value = self.data[self.pos]
        self.pos += 1
        return value % modulo


def _int(value, default):
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return value
    if isinstance(value, float) and math.isfinite(value):
        return int(value)
    return default


def _flatten(args):
    """Every double of the inputs in order; reading them all faults on a view past the array."""
    parts = []
    for value in args:
        if isinstance(value, dict):
            parts.append(np.array([value["time_basis"], value["data_type"]], dtype=np.float64).tobytes())
            parts.append(np.ascontiguousarray(value["timestamps"]).tobytes())
            parts.append(np.ascontiguousarray(value["data"]).tobytes())
        elif isinstance(value, np.ndarray):
            parts.append(np.ascontiguousarray(value).tobytes())
        else:
            parts.append(np.float64(value).tobytes())
    return b"".join(parts)


def _time_series(entry, pick):
    points = max(0, min(_int(entry.get("max_points", 1), 1), _LIMIT))
    dims = entry.get("dimensions")
    shape = ()
    if isinstance(dims, list) and dims:
        rows = max(0, min(_int(dims[0], 1), 8))
        shape = (rows, max(0, min(_int(dims[1], 1), 8))) if len(dims) >= 2 else (rows,)
    variant = pick.next(8)
    count = points + 1 if variant == 1 else (pick.next(points + 1) if variant == 2 else points)
    data = np.full(shape + (count,), 0.25, dtype=np.float64)
    if variant == 3:
        data = np.asfortranarray(data)
    elif variant == 4:
        data = data.tolist()
    timestamps = np.arange(count, dtype=np.float64) if variant != 5 else list(range(count))
    return {"timestamps": timestamps, "data": data, "time_basis": 1.0, "data_type": 2}


def _table(entry, pick):
    room = max(0, min(_int(entry.get("max_elements", 1), 1), 4 * _LIMIT))
    dim = 1 + pick.next(3)
    larger = pick.next(6) == 0
    size = 0
    while True:  # the largest table of this dimensionality that fits the room
        n = size + 1
        need = (2 + 2 * n) if dim == 1 else (3 + 2 * n + n * n) if dim == 2 else (4 + 3 * n + n ** 3)
        if need > room or n > 12:
            break
        size = n
    if larger:
        size += 1
    labels = [float(i) for i in range(size)]
    data = np.ones((size,) * dim, dtype=np.float64)
    table = {"table_dim": dim, "row_labels": labels, "data": data}
    if dim >= 2:
        table["col_labels"] = np.array(labels)
    if dim == 3:
        table["layer_labels"] = tuple(labels)
    return table


def _value(entry, pick):
    dims = entry.get("dimensions", [])
    if not isinstance(dims, list) or not all(isinstance(d, (int, float)) for d in dims):
        return 1.0
    shape = tuple(max(0, _int(d, 0)) for d in dims)
    count = math.prod(shape)
    variant = pick.next(6)
    if count > _LIMIT or variant == 0:
        return 3.5
    values = np.arange(count, dtype=np.float64).reshape(shape)
    if variant == 1 and count:
        return values.ravel()[:-1]  # one value short
    if variant == 2:
        return values.astype(np.int32)
    return values


def calculate(*args):
    global fault
    got = _flatten(args)
    if got != expected:
        fault = "inputs differ: got %d bytes %r..., expected %d bytes %r..." % (
            len(got), got[:64], len(expected), expected[:64])
    pick = _Bytes(entropy)
    action = pick.next(32)
    if action == 1:
        tarn.log("fuzz_config: log line", pick.next(5))
    elif action == 2:
        tarn.error("fuzz_config: deliberate error")
    elif action == 3:
        raise ValueError("fuzz_config: deliberate exception")
    try:
        config = json.loads(config_text)
        outputs = config.get("outputs", []) if isinstance(config, dict) else []
        if not isinstance(outputs, list):
            outputs = []
    except ValueError:
        outputs = []
    results = []
    for entry in outputs:
        entry = entry if isinstance(entry, dict) else {}
        kind = entry.get("type")
        if kind == "timeseries":
            results.append(_time_series(entry, pick))
        elif kind == "table":
            results.append(_table(entry, pick))
        else:
            results.append(_value(entry, pick))
    if action == 4 and results:
        results.pop()
    elif action == 5:
        results.append(0.0)
    return tuple(results)
