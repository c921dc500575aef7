"""The script of the fuzz_results target.

prepare(data) turns the fuzzer's bytes into an output configuration and into the result that
calculate() will return for it: tuples, lists and dictionaries with right and wrong keys for
time series and lookup tables, NumPy arrays of every dtype, order, shape and size, special
values, huge and negative counts, and objects whose conversions fail or change the very
dictionary the library is reading. The target checks with baseline() and check() that the
library neither keeps nor drops references to any of it.
"""
import collections
import json
import math
import os
import struct
import sys

import numpy as np
import tarn

# Set to look past a known fault: hostile objects then fail their conversions but never change
# the dictionary the library is reading.
_MEDDLE = os.environ.get("TARN_FUZZ_NO_MEDDLING", "") != "1"

_result = None
_action = 0
_watch = []   # objects whose reference counts must be unchanged by the call
_counts = []


class _Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        value = self.data[self.pos]
        self.pos += 1
        return value

    def int(self, low, high):
        """A number in low..high, low when the bytes have run out."""
        span = high - low + 1
        value = self.byte()
        if span > 256:
            value = value * 256 + self.byte()
        return low + value % span

    def pick(self, options):
        return options[self.int(0, len(options) - 1)]

    def chance(self, one_in):
        """True one time in one_in; false when the bytes have run out."""
        return self.int(0, one_in - 1) == one_in - 1

    def double(self):
        raw = bytes(self.byte() for _ in range(8))
        return struct.unpack("<d", raw)[0]


_SPECIAL = [0.0, -0.0, 1.5, -2.25, math.nan, math.inf, -math.inf, 1e308, -1e-320, 2.0 ** 63, 123456789.0]
_HUGE_INTS = [2 ** 31, -2 ** 31 - 1, 2 ** 63, 2 ** 64 + 1, -2 ** 70, 10 ** 400]


def _number(r):
    kind = r.int(0, 7)
    if kind == 0:
        return r.double()
    if kind == 1:
        return r.pick(_HUGE_INTS)
    if kind == 2:
        return r.int(-3, 5)
    if kind == 3:
        return r.pick([np.float64(2.5), np.float32(-1.0), np.int8(-3), np.uint64(7), np.bool_(True),
                       np.complex128(1 + 2j), np.longdouble(4.0), np.float16(0.5)])
    if kind == 4:
        # tuple([...]): a tuple display would be one constant shared by every call.
        return r.pick([True, False, 1 + 1j, None, "1.5", b"2", [1.0], tuple([2.0]), {}])
    return r.pick(_SPECIAL)


class _Hostile:
    """An object whose conversions run Python code: they may fail, return the wrong kind, or
    change the dictionary that the library is in the middle of reading."""

    def __init__(self, r, target):
        self.mode = r.int(0, 7)
        self.value = r.pick([1.0, 2, -1, 3])
        self.target = target

    def _meddle(self):
        target = self.target
        if not isinstance(target, dict) or self.mode < 4 or not _MEDDLE:
            return
        if self.mode == 4:
            target.clear()
        elif self.mode == 5:
            for key in list(target):
                target[key] = np.zeros(3)
        elif self.mode == 6:
            for key in list(target):
                if key != "table_dim":
                    del target[key]
        else:
            target["data"] = [float(i) for i in range(1000)]
            target["timestamps"] = "no longer an array"

    def __float__(self):
        self._meddle()
        if self.mode in (0, 4):
            raise ValueError("no float")
        if self.mode == 1:
            return "not a float"
        return float(self.value)

    def __index__(self):
        self._meddle()
        if self.mode in (0, 5):
            raise TypeError("no index")
        return int(self.value)

    def __array__(self, dtype=None):
        self._meddle()
        if self.mode == 0:
            raise RuntimeError("no array")
        if self.mode == 1:
            return "not an array"
        return np.arange(4, dtype=np.float64)

    def __len__(self):
        self._meddle()
        return 3 if self.mode != 2 else -1

    def __getitem__(self, index):
        self._meddle()
        if index >= 3:
            raise IndexError(index)
        return float(index)


_DTYPES = [np.float64, np.float64, np.float64, np.float32, np.float16, np.longdouble, np.int8, np.int32, np.int64,
           np.uint8, np.uint64, np.bool_, np.complex64, np.complex128, object, "U4", "S3", "M8[s]", "m8[ms]",
           [("a", "f8"), ("b", "i4")], ">f8", "<f8"]


def _array(r, shape):
    """An array of about this shape: any dtype, memory order, alignment, values or view."""
    if r.chance(4):
        shape = tuple(r.int(0, 4) for _ in range(r.int(0, 4)))
    size = math.prod(shape)
    dtype = np.dtype(r.pick(_DTYPES))
    base = np.arange(size, dtype=np.float64) * 0.5
    for i in range(min(size, r.int(0, 3))):
        base[r.int(0, size - 1)] = r.pick(_SPECIAL)
    if dtype.kind in "fc":
        values = base.astype(dtype)
    elif dtype.kind in "iub":
        values = np.nan_to_num(base, nan=0, posinf=1, neginf=-1).clip(-100, 100).astype(dtype)
    elif dtype.kind == "O":
        values = np.empty(size, dtype=object)
        for i in range(size):
            values[i] = r.pick([1.5, 2, None, "x", np.float32(3), 1j]) if r.chance(3) else float(base[i])
    elif dtype.kind in "US":
        values = base.astype(dtype)
    elif dtype.kind in "Mm":
        values = np.zeros(size, dtype=dtype)
    else:
        values = np.zeros(size, dtype=dtype)
    values = values.reshape(shape)
    layout = r.int(0, 9)
    if layout == 1:
        values = np.asfortranarray(values)
    elif layout == 2 and values.ndim:
        wide = np.repeat(values, 2, axis=-1)
        values = wide[..., ::2]
    elif layout == 3 and values.ndim:
        values = values[..., ::-1]
    elif layout == 4:
        values = values.T
    elif layout == 5 and dtype == np.float64:
        raw = b"\0" + np.ascontiguousarray(values).tobytes()
        values = np.frombuffer(raw, dtype=np.float64, offset=1).reshape(shape)  # unaligned, read-only
    elif layout == 6 and values.ndim and size:
        values = np.broadcast_to(values.ravel()[:1], shape)  # zero strides, read-only
    elif layout == 7 and values.ndim == 2:
        values = np.asmatrix(values)
    elif layout == 8:
        values = np.ma.masked_array(values)
    return values


def _sequence_or_array(r, shape):
    """What a label or value entry may hold: arrays, lists, tuples, numbers, ragged lists, junk."""
    kind = r.int(0, 9)
    if kind <= 4:
        return _array(r, shape)
    size = math.prod(shape)
    if kind == 5:
        return [float(i) for i in range(size)]
    if kind == 6:
        return tuple(range(size))
    if kind == 7:
        return [[1.0, 2.0], [3.0]]  # ragged
    if kind == 8:
        return [[float(i)] * 2 for i in range(max(1, size // 2))]
    return _number(r)


def _time_series(r, points, rows, cols, hostile):
    count = r.pick([points, points, points, max(points - 1, 0), points + 1, 0, r.int(0, 40)])
    shape = (count,)
    if rows is not None:
        shape = (rows, count) if cols is None else (rows, cols, count)
    if r.chance(6):
        shape = r.pick([(), (2, 2, 2, count), (count, 1), (1, count)])
    series = r.pick([dict, dict, dict, collections.OrderedDict, type("Series", (dict,), {})])()
    series["timestamps"] = _array(r, (count,)) if r.int(0, 3) else _sequence_or_array(r, (count,))
    series["data"] = _array(r, shape) if r.int(0, 3) else _sequence_or_array(r, shape)
    series["time_basis"] = r.pick([1.0, 0, 3.0]) if r.int(0, 2) else _number(r)
    series["data_type"] = r.pick([0.0, 2]) if r.int(0, 2) else _number(r)
    if r.chance(5):
        key = r.pick(["timestamps", "data", "time_basis", "data_type"])
        if r.chance(2):
            del series[key]
        else:
            series[key.upper()] = series.pop(key)
    if r.chance(6):
        series[r.pick([1, None, "extra", ("data",)])] = 0.0
    if hostile:
        key = r.pick(["timestamps", "data", "time_basis", "data_type"])
        series[key] = _Hostile(r, series) if r.chance(2) else [0.0, _Hostile(r, series), 2.0]
    return series


def _table(r, room, hostile):
    dim = r.pick([1, 2, 3, 1, 2, 3, 0, 4, -1, 2 ** 70, 2.0, "2", True, np.int64(2), None])
    n = max(1, min(int(math.isqrt(max(room, 0))) // 2, 5))
    rows, cols, layers = r.int(0, n), r.int(0, n), r.int(0, n)
    table = r.pick([dict, dict, type("Table", (dict,), {})])()
    table["table_dim"] = dim
    table["row_labels"] = _sequence_or_array(r, (rows,))
    table["col_labels"] = _sequence_or_array(r, (cols,))
    table["layer_labels"] = _sequence_or_array(r, (layers,))
    shape = r.pick([(rows,), (rows, cols), (rows, cols, layers), (rows * cols * layers,), (max(rows - 1, 0),)])
    table["data"] = _sequence_or_array(r, shape)
    if r.chance(4):
        del table[r.pick(["table_dim", "row_labels", "col_labels", "layer_labels", "data"])]
    if hostile:
        key = r.pick(["table_dim", "row_labels", "col_labels", "layer_labels", "data"])
        table[key] = _Hostile(r, table) if r.chance(2) else [1.0, _Hostile(r, table)]
    return table


def _value(r, dims):
    kind = r.int(0, 5)
    if kind <= 2:
        return _array(r, tuple(dims))
    if kind == 3:
        return _Hostile(r, None)
    if kind == 4:
        return [float(i) for i in range(math.prod(dims))]
    return _number(r)


def _output(r):
    """One output: its configuration entry and the item the script returns for it."""
    kind = r.pick(["scalar", "vector", "matrix", "timeseries", "timeseries", "table", "table"])
    hostile = r.chance(8)
    if kind == "timeseries":
        points = r.int(0, 12)
        rows = cols = None
        dims = []
        shape_kind = r.int(0, 2)
        if shape_kind >= 1:
            rows = r.int(0, 4)
            dims.append(rows)
        if shape_kind == 2:
            cols = r.int(0, 4)
            dims.append(cols)
        entry = {"type": "timeseries", "dimensions": dims, "max_points": points}
        return entry, _time_series(r, points, rows, cols, hostile)
    if kind == "table":
        room = r.int(0, 200)
        return {"type": "table", "max_elements": room}, _table(r, room, hostile)
    dims = [] if kind == "scalar" else [r.int(0, 6)] if kind == "vector" else [r.int(0, 4), r.int(0, 4)]
    return {"type": kind, "dimensions": dims}, _value(r, dims)


def _record(value, depth=0):
    """Watches what prepare made afresh: containers, arrays and hostile objects. Numbers, strings
    and singletons are left out: constants are shared, so the rest of the interpreter moves
    their counts."""
    if not isinstance(value, (tuple, list, dict, np.ndarray, _Hostile)) or (type(value) is tuple and not value) \
            or depth > 3:
        return
    if isinstance(value, dict) and any(
            isinstance(v, _Hostile) or (isinstance(v, list) and any(isinstance(x, _Hostile) for x in v))
            for v in value.values()):
        # Its hostile member may empty it during the call, which rightly changes the counts of
        # the dictionary and its values; watching the values would also keep them alive.
        return
    _watch.append(value)
    if isinstance(value, dict):
        for item in value.values():
            _record(item, depth + 1)
    elif isinstance(value, (tuple, list)):
        for item in value:
            _record(item, depth + 1)


_Pair = collections.namedtuple("_Pair", "first second")


def prepare(data):
    """Builds this run's configuration (returned as JSON text) and result."""
    global _result, _action
    r = _Reader(data[1:])  # the first byte is the target's
    entries, items = [], []
    for _ in range(r.int(0, 4)):
        entry, item = _output(r)
        entries.append(entry)
        items.append(item)
    shape = r.int(0, 15)
    if shape == 1 and items:
        items.pop()               # fewer items than outputs
    elif shape == 2:
        items.append(1.0)         # more items than outputs
    if shape == 3:
        result = list(items)
    elif shape == 4:
        result = items[0] if items else None
    elif shape == 5 and len(items) == 2:
        result = _Pair(*items)
    elif shape == 6:
        result = type("Results", (tuple,), {})(items)
    else:
        result = tuple(items)
    _action = r.int(0, 15)
    _watch.clear()
    _record(result)
    _result = result
    inputs = [{"type": "scalar", "dimensions": []}] if r.chance(2) else []
    if r.chance(3):
        inputs.append({"type": "vector", "dimensions": [r.int(0, 3)]})
    config = {"python_path": sys.base_prefix, "script_path": __name__ + ".py", "function_name": "calculate",
              "log_level": 3, "inputs": inputs, "outputs": entries}
    return json.dumps(config)


def calculate(*args):
    if _action == 1:
        tarn.error("fuzz_results: deliberate error")
    if _action == 2:
        try:
            tarn.error("fuzz_results: caught error")
        except RuntimeError:
            pass
    if _action == 3:
        raise KeyError("fuzz_results: deliberate exception")
    if _action == 4:
        tarn.log("fuzz_results: log line", 1)
    return _result


def baseline():
    global _counts
    _counts = [sys.getrefcount(o) for o in _watch]


def check():
    """Empty when every watched object has the reference count it had before the call."""
    counts = [sys.getrefcount(o) for o in _watch]  # counted exactly as baseline() counts
    for value, before, after in zip(_watch, _counts, counts):
        if after != before:
            return "reference count of %s %r changed from %d to %d" % (
                type(value).__name__, value if not isinstance(value, np.ndarray) else value.shape, before, after)
    return ""
