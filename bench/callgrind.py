"""Instructions per call under callgrind, shared by the benchmark reports.

A program runs under callgrind twice, once making N calls and once 2N; the difference of the
two totals divided by N leaves out start-up (interpreter, NumPy, script) and counts exactly what
the extra calls executed. Python's string hashes are fixed (PYTHONHASHSEED=0): with random ones
the dictionaries' probing, and so the count, changes from process to process by a hundred
instructions per call and more.
"""

import os
import re
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor


def _collected(command, out_file, env):
    done = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}"] + command,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    found = re.search(r"Collected : (\d+)", done.stderr)
    if done.returncode != 0 or not found:
        raise SystemExit(f"callgrind run failed: {' '.join(command)}\n{done.stderr}")
    return int(found.group(1))


def per_call(runs, jobs=None):
    """runs maps a key to (command, n), where command(count) is the argument list of a program
    that makes `count` calls. Returns the key mapped to instructions per call. At most `jobs`
    valgrind processes run at once (default: TARN_JOBS, else 6)."""
    jobs = jobs or int(os.environ.get("TARN_JOBS", "6"))
    env = dict(os.environ, PYTHONHASHSEED="0")
    with tempfile.TemporaryDirectory(prefix="tarn-callgrind-") as folder, ThreadPoolExecutor(jobs) as pool:
        totals = {}
        for index, (key, (command, n)) in enumerate(runs.items()):
            for count in (n, 2 * n):
                totals[(key, count)] = pool.submit(_collected, command(count), f"{folder}/{index}-{count}.out", env)
        return {key: (totals[(key, 2 * n)].result() - totals[(key, n)].result()) / n
                for key, (_, n) in runs.items()}
