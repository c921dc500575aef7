"""Type stub of `tarn`, the module that the Tarn library builds into its embedded Python.

Put this file where your editor or type checker looks for stubs (beside your script, or on
its stub path) to get completion and checks for `import tarn`.
"""

from typing import NoReturn

def log(message: str, level: int = 2, /) -> None:
    """Write a message to the Tarn log file.

    level: 0 ERROR, 1 WARNING, 2 INFO (the default), 3 DEBUG; any other value is INFO.
    The line is written only when the configuration's "log_level" lets that level through.
    """

def error(message: str, /) -> NoReturn:
    """Signal a fatal error to GoldSim and terminate the simulation.

    Writes the message to the log as an ERROR line and raises RuntimeError. The calculation
    call then fails with status 1, even if the script catches the exception.
    """
