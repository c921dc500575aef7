"""Test a script through the real library: run a model folder's configuration with tarn-host.

The stand-in `tarn` module (tarn.py) lets a test call the script's function directly, but
nothing then checks what the function returns. This module runs the model as GoldSim would:
the library (Tarn.so or Tarn.dll) loads the configuration of the model folder, imports the
script and calls its function once per step, through `tarn-host run`. Inputs are given in the
forms the script receives them; the outputs come back as the library wrote them into GoldSim's
array; and every result the library refuses (a short result tuple, a series of the wrong shape,
a table larger than its "max_elements") raises `TarnError` with the library's own message:

    import numpy as np
    import tarn_testing

    def test_first_day():
        model = tarn_testing.Model("examples/reservoir")
        storage, supply, *_ = model.call(50.0, 20.0, 2.0, np.array([1000.0, 500.0, 2.0]))
        assert supply == 20.0

    def test_a_year():
        steps = [(50.0, 20.0, 2.0, params) for _ in range(365)]
        outputs = tarn_testing.Model("examples/reservoir").run(steps)   # one tuple per step

Inputs: a number for a scalar input, an array (or nested lists) for an array input, and a
time-series dictionary ("timestamps", "data" with time last, "time_basis", "data_type") for a
time-series input. Outputs: a float per scalar output, a float64 array shaped by "dimensions"
per array output, a time-series dictionary (arrays "timestamps" and "data", floats "time_basis"
and "data_type") and a lookup-table dictionary ("table_dim", the label arrays and "data").

The host and the library are found through the environment variables TARN_HOST (the tarn-host
program) and TARN_LIBRARY (the library; default: the one beside tarn-host), or `tarn-host` on
PATH. Every run copies the model folder into a fresh temporary folder, so each run starts as a
new GoldSim process does and nothing is written into the model folder.
"""

from __future__ import annotations

import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import warnings
from pathlib import Path
from typing import Any, Iterable, Sequence

import numpy as np

__all__ = ["Model", "TarnError", "HostNotFound", "run_tests"]


class TarnError(AssertionError):
    """A call of the library failed as it would fail in GoldSim.

    `message` is the library's fatal message to GoldSim (the text after "Fatal error to report
    to GoldSim: " in its log), `log` the log's last ERROR lines, `step` the step that failed
    (1 for the first; 0 before the first step, at ReportArguments or Initialize) and `outputs`
    the outputs of the steps before it.
    """

    def __init__(self, message: str, log: str, step: int, outputs: list[tuple]):
        super().__init__(f"{message}\n{log}" if log else message)
        self.message = message
        self.log = log
        self.step = step
        self.outputs = outputs


class HostNotFound(FileNotFoundError):
    """tarn-host or the library could not be found; set TARN_HOST (and TARN_LIBRARY)."""


_LIBRARY_SUFFIX = ".dll" if os.name == "nt" else ".so"
_FATAL = "ERROR: Fatal error to report to GoldSim: "


def _find_host(host: str | os.PathLike | None) -> Path:
    candidate = host or os.environ.get("TARN_HOST") or shutil.which("tarn-host")
    if not candidate or not Path(candidate).is_file():
        raise HostNotFound("tarn-host not found: set TARN_HOST to the tarn-host program built with the library"
                           + (f" ({candidate} does not exist)" if candidate else ""))
    return Path(candidate).resolve()


def _find_library(library: str | os.PathLike | None, host: Path) -> Path:
    candidate = library or os.environ.get("TARN_LIBRARY") or host.parent / ("Tarn" + _LIBRARY_SUFFIX)
    if not Path(candidate).is_file():
        raise HostNotFound(f"the library {candidate} does not exist: set TARN_LIBRARY to the built library")
    return Path(candidate).resolve()


def _number(value: Any) -> float | str:
    """A double as tarn-host's JSON holds it: NaN and the infinities as text."""
    value = float(value)
    if math.isnan(value):
        return "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    return value


def _numbers(value: Any) -> Any:
    array = np.asarray(value, dtype=np.float64)
    if array.ndim == 0:
        return _number(array)
    return [_numbers(item) for item in array]


def _input_item(value: Any) -> Any:
    if isinstance(value, dict):
        return {"timeseries": {
            "timestamps": _numbers(np.ravel(np.asarray(value["timestamps"], dtype=np.float64))),
            "data": _numbers(value["data"]),
            "time_basis": _number(value.get("time_basis", 0.0)),
            "data_type": _number(value.get("data_type", 0.0)),
        }}
    if isinstance(value, (int, float, np.number)) and not isinstance(value, bool):
        return _number(value)
    return _numbers(value)


def _array(value: Any) -> np.ndarray:
    return np.array(_floats(value), dtype=np.float64)


def _floats(value: Any) -> Any:
    if isinstance(value, list):
        return [_floats(item) for item in value]
    if value is None:  # tarn-host run writes NaN as JSON's null
        return float("nan")
    return float(value)  # float("inf") and float("-inf") read tarn-host's texts


def _output(value: Any) -> Any:
    """An output as tarn-host's JSON holds it, in the forms the script returned."""
    if isinstance(value, dict):
        if "timestamps" in value:
            return {"timestamps": _array(value["timestamps"]), "data": _array(value["data"]),
                    "time_basis": float(value["time_basis"]), "data_type": float(value["data_type"])}
        table: dict[str, Any] = {"table_dim": int(value["table_dim"])}
        for key in ("row_labels", "col_labels", "layer_labels", "data"):
            if key in value:
                table[key] = _array(value[key])
        return table
    if isinstance(value, list):
        return _array(value)
    return _floats(value)


class Model:
    """A model folder: its configuration (Tarn.json unless `config` says otherwise), its
    script and any files beside them.

    `python_path` replaces the configuration's "python_path"; by default it is kept when it
    names a folder or a file on this machine (a virtual environment's bin/python, say), and
    otherwise this Python's own home is used, with a warning that says so, so that a
    configuration written for Windows runs in a test on Linux as well.
    """

    def __init__(self, folder: str | os.PathLike, *, config: str = "Tarn.json", python_path: str | None = None,
                 host: str | os.PathLike | None = None, library: str | os.PathLike | None = None,
                 timeout: float = 600.0):
        self.folder = Path(folder).resolve()
        self.config_name = config
        self.python_path = python_path
        self.timeout = timeout
        self._host = host
        self._library = library

    def call(self, *inputs: Any) -> tuple:
        """One step: the outputs of the function called once with these inputs."""
        return self.run([inputs])[0]

    def run(self, steps: Iterable[Sequence[Any]]) -> list[tuple]:
        """Every step in one run (Initialize, one Calculate per step, Cleanup): one tuple of
        outputs per step. Raises TarnError at the first call that fails."""
        host = _find_host(self._host)
        library = _find_library(self._library, host)
        steps = [list(step) for step in steps]
        with tempfile.TemporaryDirectory(prefix="tarn_testing_") as folder:
            work = Path(folder)
            for entry in self.folder.iterdir():
                if entry.is_file():
                    shutil.copy2(entry, work / entry.name)
            config = json.loads((self.folder / self.config_name).read_text(encoding="utf-8"))
            config["python_path"] = self._python_path(config.get("python_path"))
            (work / self.config_name).write_text(json.dumps(config, indent=2), encoding="utf-8")
            name = Path(self.config_name).stem + _LIBRARY_SUFFIX
            shutil.copy2(library, work / name)
            (work / "tarn_testing_inputs.json").write_text(
                json.dumps([[_input_item(value) for value in step] for step in steps]), encoding="utf-8")
            # The library's interpreter reads PYTHON* variables, which GoldSim's process does not
            # have; the allocator's choice changes nothing the script sees and lets a sanitized
            # host check Python's objects too.
            environment = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON") or k == "PYTHONMALLOC"}
            done = subprocess.run(
                [str(host), "run", name, "--inputs", "tarn_testing_inputs.json", "--out", "tarn_testing_outputs.json",
                 "--quiet", "--no-progress"],
                cwd=work, env=environment, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                timeout=self.timeout)
            outputs_file = work / "tarn_testing_outputs.json"
            written = json.loads(outputs_file.read_text(encoding="utf-8")) if outputs_file.exists() and \
                outputs_file.stat().st_size else {"steps": []}
        outputs = [tuple(_output(value) for value in step["outputs"]) for step in written["steps"]]
        if done.returncode == 0:
            return outputs
        if done.returncode in (1, 3):
            raise self._failure(done.stderr, outputs)
        raise RuntimeError(f"tarn-host could not run the model in {self.folder}:\n{done.stderr.strip()}")

    def _python_path(self, configured: Any) -> str:
        if self.python_path is not None:
            return self.python_path
        if isinstance(configured, str) and configured:
            # A folder or a file (a virtual environment's bin/python), as the library takes it;
            # relative to the model's folder, which the run leaves for a folder of its own.
            given = Path(configured)
            if not given.is_absolute():
                given = self.folder / given
            if given.exists():
                return str(given)
            why = f'its "python_path" {configured!r} does not exist on this machine'
        else:
            why = 'it has no "python_path"'
        warnings.warn(f"tarn_testing: the configuration {self.config_name} of {self.folder} is run with this "
                      f"Python's home {sys.base_prefix!r} instead, because {why}", stacklevel=3)
        return sys.base_prefix

    @staticmethod
    def _failure(stderr: str, outputs: list[tuple]) -> TarnError:
        # tarn-host names the failed call on a line of its own, then quotes the log's last
        # ERROR lines, indented, after a line that introduces them.
        lines = stderr.splitlines()
        failure = next((line for line in lines if line.startswith("tarn-host run: ")), "tarn-host run: the run failed")
        start = next((i for i, line in enumerate(lines) if line.startswith("The log's last ERROR lines")), None)
        quoted = [line[2:] if line.startswith("  ") else line for line in lines[start + 1:]] if start is not None else []
        fatal = [line[len(_FATAL):] for line in quoted if line.startswith(_FATAL)]
        found = re.search(r"step (\d+) of \d+", failure)
        step = int(found.group(1)) if found else 0
        message = fatal[-1] if fatal else failure[len("tarn-host run: "):]
        return TarnError(message, "\n".join(quoted), step, outputs)


def run_tests(namespace: dict) -> None:
    """Runs the test_* functions of a test module without pytest, reports each and the count,
    and exits 1 if any failed or, as pytest fails such a run, if there is none:
    `if __name__ == "__main__": tarn_testing.run_tests(globals())`."""
    tests = [f for name, f in sorted(namespace.items()) if name.startswith("test_") and callable(f)]
    if not tests:
        print("no test found: no test_* function in this module")
    failed = 0
    for test in tests:
        try:
            test()
            print("PASS", test.__name__)
        except Exception as e:  # report every failure, then the count
            failed += 1
            print("FAIL", test.__name__, repr(e))
    print(f"{len(tests) - failed} passed, {failed} failed")
    sys.exit(1 if failed or not tests else 0)

