#!/usr/bin/env python3
"""Runs the Tarn benchmark and the hand-written floor and prints one table of the results.

Every measurement is a fresh process: the Tarn benchmark loads a fresh copy of the library with
its own configuration per workload. Tarn and floor processes alternate, and each figure is the
median over all timed runs of all processes of that kind.
"""

import argparse
import json
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

import callgrind

TIMED = ["scalar", "mixed", "array-10", "array-1M", "series-10", "series-1M"]
TARGET_RATIO = 1.3
TARGET_ZERO_COPY = 1.10
NOISY = 1.15


def run(command):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f"failed: {' '.join(command)} (exit {done.returncode})")
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if len(lines) != 1:
        raise SystemExit(f"unexpected output from {' '.join(command)}:\n{done.stdout}")
    return json.loads(lines[0])


def count_instructions(programs, calls):
    """Instructions per Calculate call of the given workloads under callgrind (bench/callgrind.py).
    Other load on the machine does not change them."""
    return callgrind.per_call({
        (impl, workload): (lambda count, p=program, w=workload: [p, "--workload", w, "--memory", str(count)], n)
        for impl, program in programs.items() for workload, n in calls.items()})


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True, type=Path, help="folder holding tarn-bench and tarn-bench-floor")
    parser.add_argument("--repeats", type=int, default=7, help="processes per program and workload")
    parser.add_argument("--runs", type=int, default=10, help="timed runs per process")
    parser.add_argument("--min-time", type=float, default=0.1, help="seconds per timed run")
    parser.add_argument("--memory-calls", type=int, default=1_000_000)
    parser.add_argument("--cpu", default="none", help="pin the processes to this CPU with taskset (default: let the scheduler choose)")
    parser.add_argument("--json", type=Path, help="also write the raw results here")
    parser.add_argument("--no-instructions", action="store_true", help="skip the instruction counts (valgrind)")
    args = parser.parse_args()

    programs = {"tarn": str(args.build_dir / "tarn-bench"), "floor": str(args.build_dir / "tarn-bench-floor")}
    pin = ["taskset", "-c", args.cpu] if args.cpu != "none" and shutil.which("taskset") else []
    common = ["--runs", str(args.runs), "--min-time", str(args.min_time)]

    samples = {(impl, w): [] for impl in programs for w in TIMED}
    hashes = {}
    for workload in TIMED:
        for rep in range(args.repeats):
            order = ["tarn", "floor"] if rep % 2 == 0 else ["floor", "tarn"]
            for impl in order:
                result = run(pin + [programs[impl], "--workload", workload] + common)
                samples[(impl, workload)].extend(result["ns_per_call"])
                hashes.setdefault(workload, set()).add(result["hash"])
        print(f"  measured {workload}", file=sys.stderr)
    memory = {}
    for impl in programs:
        memory[impl] = run(pin + [programs[impl], "--workload", "mixed", "--memory", str(args.memory_calls)])
        hashes["mixed"].add(memory[impl]["hash"])

    instructions = None
    if not args.no_instructions and shutil.which("valgrind"):
        instructions = count_instructions(programs, {"scalar": 20000, "mixed": 5000, "array-10": 20000,
                                                     "array-1M": 20000, "series-10": 20000, "series-1M": 20000})
        print("  counted instructions", file=sys.stderr)

    mismatched = [w for w, h in hashes.items() if len(h) != 1]
    median = {key: statistics.median(values) for key, values in samples.items()}
    low = {key: min(values) for key, values in samples.items()}
    runs = args.repeats * args.runs

    print()
    print(f"Calculate call, Tarn against the hand-written floor: ns per call over {runs} timed runs "
          f"({args.repeats} process(es) x {args.runs} runs)")
    print(f"{'':<46}{'---------- median ----------':>31}{'---------- fastest ---------':>31}")
    print(f"{'workload':<46}{'Tarn':>10}{'floor':>10}{'ratio':>11}{'Tarn':>10}{'floor':>10}{'ratio':>11}"
          f"   target <= {TARGET_RATIO:.1f}x")
    rows = [("scalar", ["(i)  1 scalar in; 1 scalar out"]),
            ("mixed", ["(ii) in:  10 scalars, vector 100, matrix 10x10,",
                       "          time series 365;",
                       "     out: 5 scalars, vector 100, time series 365,",
                       "          lookup table 10x10"])]
    for workload, label in rows:
        t, f = median[("tarn", workload)], median[("floor", workload)]
        tl, fl = low[("tarn", workload)], low[("floor", workload)]
        verdict = "/".join("met" if r <= TARGET_RATIO else "MISSED" for r in (t / f, tl / fl))
        print(f"{label[0]:<46}{t:>10.1f}{f:>10.1f}{t / f:>10.2f}x{tl:>10.1f}{fl:>10.1f}{tl / fl:>10.2f}x"
              f"   {verdict}")
        for more in label[1:]:
            print(more)
    noisy = [w for w in TIMED for impl in programs if median[(impl, w)] > NOISY * low[(impl, w)]]
    if noisy:
        print(f"Noisy: the median is more than {round((NOISY - 1) * 100)}% above the fastest run for "
              f"{', '.join(sorted(set(noisy)))}; other load on the machine slowed some runs, so trust the "
              f"fastest runs and the instruction counts more than the medians.")

    if instructions:
        print()
        print("Instructions per call (callgrind; N and 2N calls differenced; unaffected by other load on the machine)")
        print(f"{'workload':<46}{'Tarn':>10}{'floor':>10}{'ratio':>11}")
        for workload, label in (("scalar", "(i)"), ("mixed", "(ii)")):
            t, f = instructions[("tarn", workload)], instructions[("floor", workload)]
            print(f"{label:<46}{t:>10.0f}{f:>10.0f}{t / f:>10.2f}x")

    print()
    print("Zero copy: one input of 10 and of 1,000,000 elements (time series: points); ns per call, and instructions")
    print(f"{'':<20}{'---------- median ----------':>30}{'---------- fastest ---------':>30}"
          f"{'------- instructions -------':>30}")
    print(f"{'input':<20}" + f"{'10':>9}{'1,000,000':>11}{'ratio':>10}" * 3 + "   target: within 10%")
    for impl in ("tarn", "floor"):
        for kind, label in (("array", "array"), ("series", "time series")):
            small, large = f"{kind}-10", f"{kind}-1M"
            cells, ratios = "", []
            for table in (median, low, instructions):
                if table:
                    a, b = table[(impl, small)], table[(impl, large)]
                    cells += f"{a:>9.0f}{b:>11.0f}{b / a:>9.2f}x"
                    ratios.append(b / a)
                else:
                    cells += f"{'-':>9}{'-':>11}{'-':>10}"
            if impl == "tarn":
                verdict = "/".join("met" if abs(r - 1.0) <= TARGET_ZERO_COPY - 1.0 else "MISSED" for r in ratios)
            else:
                verdict = "(reference)"
            name = "Tarn" if impl == "tarn" else "floor"
            print(f"{name + ' ' + label:<20}{cells}   {verdict}")

    print()
    print(f"Memory: resident set size (MiB) of workload (ii), after Initialize, after 1,000 warm-up calls (before)")
    print(f"and after {args.memory_calls:,} further Calculate calls (after)")
    print(f"{'':<10}{'started':>10}{'before':>10}{'after':>10}{'after-before':>14}{'ns/call':>10}")
    for impl in ("tarn", "floor"):
        m = memory[impl]
        started, before, after = m["rss_started_kib"], m["rss_before_kib"], m["rss_after_kib"]
        per_call = m["seconds"] * 1e9 / m["memory_calls"]
        name = "Tarn" if impl == "tarn" else "floor"
        print(f"{name:<10}{started / 1024:>10.1f}{before / 1024:>10.1f}{after / 1024:>10.1f}"
              f"{after - before:>10d} KiB{per_call:>10.1f}")

    print()
    if mismatched:
        print(f"OUTPUT MISMATCH between Tarn and the floor for: {', '.join(mismatched)}")
    else:
        print("Tarn and the floor wrote identical output arrays for every workload.")

    if args.json:
        args.json.write_text(json.dumps({
            "samples": {f"{impl}/{w}": v for (impl, w), v in samples.items()},
            "median": {f"{impl}/{w}": v for (impl, w), v in median.items()},
            "memory": memory,
            "instructions": {f"{impl}/{w}": v for (impl, w), v in (instructions or {}).items()},
        }, indent=2) + "\n")
    return 1 if mismatched else 0


if __name__ == "__main__":
    sys.exit(main())
