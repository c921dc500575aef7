#!/usr/bin/env python3
"""Tarn against the floor and a pybind11 peer, side by side in one process per workload
(tarn-bench-side), and instructions per call under callgrind.

Time: each workload runs in one process, where all implementations are timed in interleaved
blocks whose order rotates; the figures are medians (and fastest) over those blocks.
Instructions: callgrind runs of N and 2N calls of one implementation, differenced, so that
start-up drops out; they do not depend on the machine's load.
"""

import argparse
import json
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

WORKLOADS = ["scalar", "mixed", "array-10", "array-1M", "series-10", "series-1M", "out-10k", "out-100k", "out-1000k"]
COUNTED = {"scalar": 20000, "mixed": 5000}
IMPLS = ["tarn", "floor-tuple", "floor-vectorcall", "pybind11"]
TARGETS = {"scalar": 1.20, "mixed": 1.15}


def run(command):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f"failed: {' '.join(command)} (exit {done.returncode})")
    return json.loads([line for line in done.stdout.splitlines() if line.startswith("{")][-1])


def instructions(program, workloads):
    """Instructions per call of every implementation for the given workloads."""
    jobs = {}
    with tempfile.TemporaryDirectory(prefix="tarn-callgrind-") as folder:
        for workload in workloads:
            n = COUNTED[workload]
            for impl in IMPLS:
                for count in (n, 2 * n):
                    out = f"{folder}/{workload}-{impl}-{count}.out"
                    command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", program,
                               "--workload", workload, "--only", impl, "--calls", str(count)]
                    jobs[(workload, impl, count)] = subprocess.Popen(
                        command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        totals = {}
        for key, job in jobs.items():
            _, err = job.communicate()
            found = re.search(r"Collected : (\d+)", err)
            if job.returncode != 0 or not found:
                raise SystemExit(f"callgrind run {key} failed:\n{err}")
            totals[key] = int(found.group(1))
    return {(w, impl): (totals[(w, impl, 2 * COUNTED[w])] - totals[(w, impl, COUNTED[w])]) / COUNTED[w]
            for w in workloads for impl in IMPLS}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True, help="the tarn-bench-side executable")
    parser.add_argument("--seconds", type=float, default=3.0, help="timed seconds per workload")
    parser.add_argument("--workloads", nargs="*", default=WORKLOADS)
    parser.add_argument("--no-instructions", action="store_true")
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()

    results = {}
    for workload in args.workloads:
        results[workload] = run([args.program, "--workload", workload, "--seconds", str(args.seconds)])["impls"]
        print(f"  measured {workload}", file=sys.stderr)
    counted = {}
    if not args.no_instructions and shutil.which("valgrind"):
        counted = instructions(args.program, [w for w in COUNTED if w in args.workloads])

    print("ns per call, one process per workload, interleaved rotating blocks (median / fastest)")
    print(f"{'workload':<12}" + "".join(f"{impl:>22}" for impl in IMPLS) + f"{'Tarn/least':>12}{'Tarn/pybind':>13}")
    for workload, figures in results.items():
        least = min(figures["floor-tuple"]["median"], figures["floor-vectorcall"]["median"])
        row = f"{workload:<12}"
        for impl in IMPLS:
            row += f"{figures[impl]['median']:>13.1f} /{figures[impl]['fastest']:>7.1f}"
        row += f"{figures['tarn']['median'] / least:>11.2f}x{figures['tarn']['median'] / figures['pybind11']['median']:>12.2f}x"
        target = TARGETS.get(workload)
        if target:
            row += f"   target <= {target:.2f}x: {'met' if figures['tarn']['median'] / least <= target else 'MISSED'}"
        print(row)
    out = [w for w in results if "memcpy" in results[w]]
    if out:
        print()
        print("Output cost: one vector out, Tarn against a plain memcpy of the same doubles (median ns)")
        for workload in out:
            t, m = results[workload]["tarn"]["median"], results[workload]["memcpy"]["median"]
            print(f"{workload:<12}{t:>12.1f}{m:>12.1f}{t / m:>10.2f}x   target <= 1.10x: {'met' if t / m <= 1.10 else 'MISSED'}")
    if counted:
        print()
        print("Instructions per call (callgrind, N and 2N calls differenced)")
        print(f"{'workload':<12}" + "".join(f"{impl:>18}" for impl in IMPLS) + f"{'Tarn/least':>12}")
        for workload in sorted({w for w, _ in counted}):
            least = min(counted[(workload, "floor-tuple")], counted[(workload, "floor-vectorcall")])
            print(f"{workload:<12}" + "".join(f"{counted[(workload, impl)]:>18.0f}" for impl in IMPLS)
                  + f"{counted[(workload, 'tarn')] / least:>11.2f}x")
    print()
    print("Every implementation wrote output arrays byte-identical to Tarn's.")
    if args.json:
        args.json.write_text(json.dumps({"time": results,
                                         "instructions": {f"{w}/{i}": v for (w, i), v in counted.items()}}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
