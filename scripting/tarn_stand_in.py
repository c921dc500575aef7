"""What the stand-in `tarn` module (tarn.py beside this file) recorded, for tests of a script.

Outside GoldSim, put this folder on the path (PYTHONPATH, or copy tarn.py and this file beside
your script). Your script imports `tarn` as it does in GoldSim and gets the stand-in, which
offers exactly the names of the library's own module; your tests import this module to look
at what the script logged:

    import numpy as np
    import tarn_stand_in
    import reservoir

    def test_first_day():
        tarn_stand_in.reset()
        storage, *_ = reservoir.water_balance(50.0, 20.0, 2.0, np.array([1000.0, 500.0, 2.0]))
        assert storage > 500.0
        assert tarn_stand_in.errors == []

`tarn.log` prints each message (as the log would show it, with its level prefix) and keeps it
in `messages`; `tarn.error` keeps its message in `errors`, sets `pending_error` and raises
RuntimeError, as the library's module does.
"""

import operator
import sys

ERROR, WARNING, INFO, DEBUG = 0, 1, 2, 3
_PREFIXES = {ERROR: "ERROR: ", WARNING: "WARNING: ", INFO: "INFO: ", DEBUG: "DEBUG: "}

#: (level, message) of every tarn.log() and tarn.error() call since the last reset(); levels
#: other than 0..3 are recorded as INFO, as the library writes them.
messages: list[tuple[int, str]] = []
#: The message of every tarn.error() call since the last reset().
errors: list[str] = []
#: The message the calculation call would fail with, or None (the last tarn.error() wins).
pending_error: str | None = None
#: Print each message to standard output (set to False to keep tests quiet).
echo = True


def log(message, level=INFO, /):
    """Write a message to the Tarn log file (here: print it and keep it in `messages`)."""
    if not isinstance(message, str):
        raise TypeError(f"log() argument 1 must be str, not {type(message).__name__}")
    level = operator.index(level)  # ints and NumPy integers, as the real module takes
    if "\0" in message:
        raise ValueError("embedded null character")
    if not -2**31 <= level < 2**31:
        raise OverflowError("signed integer is greater than maximum" if level > 0
                            else "signed integer is less than minimum")
    if level not in _PREFIXES:
        level = INFO
    messages.append((level, message))
    if echo:
        print(_PREFIXES[level] + message, file=sys.stdout)


def error(message, /):
    """Signal a fatal error to GoldSim: log it, remember it and raise RuntimeError."""
    global pending_error
    if not isinstance(message, str):
        raise TypeError(f"error() argument must be str, not {type(message).__name__}")
    if "\0" in message:
        raise ValueError("embedded null character")
    messages.append((ERROR, message))
    errors.append(message)
    pending_error = message
    if echo:
        print(_PREFIXES[ERROR] + message, file=sys.stdout)
    raise RuntimeError(message)


def reset():
    """Forget every message and error, as a new GoldSim run starts with none."""
    global pending_error
    messages.clear()
    errors.clear()
    pending_error = None
