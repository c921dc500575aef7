#!/usr/bin/env python3
"""Tarn against the floor and a pybind11 peer, side by side in one process per workload
(tarn-bench-side), instructions per call under callgrind, Tarn's logger against spdlog
(tarn-bench-log), resident memory over a million calls, and one table of the targets.

Time: each workload runs in one process, where all implementations are timed in interleaved
blocks whose order rotates; the figures are medians (and fastest) over those blocks. A ratio
between two implementations is the median over the rounds (one block of each) of the ratio of
their blocks in that round: the machine's speed swings by up to 2x for seconds at a time, and a
ratio of medians taken while half of the blocks ran slowly can land anywhere between the two
speeds, while the two blocks of one round see the same speed.
Instructions: callgrind runs of N and 2N calls of one implementation, differenced, so that
start-up drops out; they do not depend on the machine's load.
"""

import argparse
import json
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

import callgrind

WORKLOADS = ["scalar", "mixed", "array-10", "array-1M", "series-10", "series-1M", "out-10k", "out-100k", "out-1000k"]
COUNTED = {"scalar": 20000, "mixed": 5000}
IMPLS = ["tarn", "floor-tuple", "floor-vectorcall", "pybind11"]
FLOORS = ["floor-tuple", "floor-vectorcall"]
# Tarn's greatest ratio to the least floor, by median time and by instructions.
FLOOR_TARGETS = {"scalar": 1.20, "mixed": 1.15}
LENGTH_TOLERANCE = 0.10   # input of 1,000,000 elements against 10: within 10% of each other
MEMCPY_TARGET = 1.10      # one vector out against a memcpy of it
FLAT_KIB = 256            # resident memory growth that still counts as flat
LOG_FLOOR_TARGET = 1.5    # a DEBUG line's time against the raw floor's, with the log's tail on disk

def run(command):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f"failed: {' '.join(command)} (exit {done.returncode})")
    return json.loads([line for line in done.stdout.splitlines() if line.startswith("{")][-1])


def instructions(program, workloads):
    """Instructions per call of every implementation for the given workloads."""
    return callgrind.per_call({
        (workload, impl): (lambda count, w=workload, i=impl: [program, "--workload", w, "--only", i, "--calls", str(count)],
                           COUNTED[workload])
        for workload in workloads for impl in IMPLS})


def paired(a, b):
    """Median over the rounds of a's block against b's block in the same round."""
    return statistics.median(x / y for x, y in zip(a["blocks"], b["blocks"]))


def least_floor(figures):
    """The faster floor by median time."""
    return min(FLOORS, key=lambda impl: figures[impl]["median"])


def verdict(ok):
    return "met" if ok else "MISSED"


def targets(results, counted, log, memory):
    """One line per target: met or MISSED, with its figures."""
    lines = []

    def add(name, ok, figures):
        lines.append((name, "not measured" if ok is None else verdict(ok), figures))

    for workload, limit in FLOOR_TARGETS.items():
        figures = results.get(workload)
        if figures:
            floor = least_floor(figures)
            ratio = paired(figures["tarn"], figures[floor])
            add(f"{workload}: time <= {limit:.2f}x the least floor", ratio <= limit,
                f"Tarn {figures['tarn']['median']:.1f} ns, {floor} {figures[floor]['median']:.1f} ns: {ratio:.2f}x")
        else:
            add(f"{workload}: time <= {limit:.2f}x the least floor", None, "")
        if (workload, "tarn") in counted:
            floor = min(FLOORS, key=lambda impl: counted[(workload, impl)])
            tarn, least = counted[(workload, "tarn")], counted[(workload, floor)]
            add(f"{workload}: instructions <= {limit:.2f}x the least floor", tarn / least <= limit,
                f"Tarn {tarn:.0f}, {floor} {least:.0f}: {tarn / least:.2f}x")
        else:
            add(f"{workload}: instructions <= {limit:.2f}x the least floor", None, "")

    if results:
        ratios = {w: paired(f["tarn"], f["pybind11"]) for w, f in results.items()}
        add("faster than pybind11 on every workload", all(r < 1.0 for r in ratios.values()),
            ", ".join(f"{w} {r:.2f}x" for w, r in ratios.items()))

    for kind in ("array", "series"):
        figures = results.get(f"{kind}-1M")
        name = f"{kind} input: 1,000,000 elements within {LENGTH_TOLERANCE:.0%} of 10"
        if figures and "tarn-10" in figures:
            ratio = paired(figures["tarn"], figures["tarn-10"])
            add(name, abs(ratio - 1.0) <= LENGTH_TOLERANCE,
                f"{figures['tarn']['median']:.1f} ns against {figures['tarn-10']['median']:.1f} ns: {ratio:.2f}x")
        else:
            add(name, None, "")

    out = [w for w in results if "memcpy" in results[w]]
    if out:
        ratios = {w: paired(results[w]["tarn"], results[w]["memcpy"]) for w in out}
        add(f"output within {MEMCPY_TARGET - 1:.0%} of memcpy from 10,000 doubles on",
            all(r <= MEMCPY_TARGET for r in ratios.values()), ", ".join(f"{w} {r:.2f}x" for w, r in ratios.items()))
    else:
        add(f"output within {MEMCPY_TARGET - 1:.0%} of memcpy from 10,000 doubles on", None, "")

    if log:
        tarn, other = log["writers"]["tarn"], log["writers"]["spdlog"]
        ratio = paired(tarn, other)
        add("DEBUG lines at least as fast as spdlog", ratio >= 1.0,
            f"Tarn {tarn['median'] / 1e6:.2f} M/s, spdlog {log['spdlog_version']} {other['median'] / 1e6:.2f} M/s: {ratio:.2f}x")
    else:
        add("DEBUG lines at least as fast as spdlog", None, "")
    for key, line in (("writers", "per-argument"), ("fixed", "fixed-message")):
        writers = (log or {}).get(key, {})
        if "floor" in writers:
            # Time per line against the floor's: the floor's rate over Tarn's, round by round.
            ratio = paired(writers["floor"], writers["tarn"])
            add(f"{line} DEBUG line within {LOG_FLOOR_TARGET:.1f}x the raw floor", ratio <= LOG_FLOOR_TARGET,
                f"Tarn {1e9 / writers['tarn']['median']:.0f} ns, floor {1e9 / writers['floor']['median']:.0f} ns: "
                f"{ratio:.2f}x")
        else:
            add(f"{line} DEBUG line within {LOG_FLOOR_TARGET:.1f}x the raw floor", None, "")

    if memory:
        growth = memory["rss_after_kib"] - memory["rss_before_kib"]
        add(f"resident memory flat over {memory['memory_calls']:,} calls", growth < FLAT_KIB,
            f"{memory['rss_before_kib']:,} KiB after 1,000 calls, {memory['rss_after_kib']:,} KiB after "
            f"{memory['memory_calls']:,} more ({growth:+,} KiB)")
    else:
        add("resident memory flat over 1,000,000 calls", None, "")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True, help="the tarn-bench-side executable")
    parser.add_argument("--log-program", help="the tarn-bench-log executable (no logger comparison without it)")
    parser.add_argument("--seconds", type=float, default=3.0, help="timed seconds per workload and for the logger")
    parser.add_argument("--workloads", nargs="*", default=WORKLOADS)
    parser.add_argument("--no-instructions", action="store_true")
    parser.add_argument("--no-log", action="store_true", help="skip the logger comparison")
    parser.add_argument("--memory-calls", type=int, default=1_000_000, help="calls of the memory run (0: none)")
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()

    results = {}
    for workload in args.workloads:
        results[workload] = run([args.program, "--workload", workload, "--seconds", str(args.seconds)])["impls"]
        print(f"  measured {workload}", file=sys.stderr)
    log = None
    if args.log_program and not args.no_log:
        log = run([args.log_program, "--seconds", str(args.seconds)])
        print("  measured the logger", file=sys.stderr)
    memory = None
    if args.memory_calls > 0:
        memory = run([args.program, "--workload", "mixed", "--memory", str(args.memory_calls)])
        print("  measured memory", file=sys.stderr)
    counted = {}
    if not args.no_instructions and shutil.which("valgrind"):
        counted = instructions(args.program, [w for w in COUNTED if w in args.workloads])
        print("  counted instructions", file=sys.stderr)

    print("ns per call, one process per workload, interleaved rotating blocks (median / fastest);")
    print("ratios: median over the rounds of Tarn's block against the other's")
    print(f"{'workload':<12}" + "".join(f"{impl:>22}" for impl in IMPLS) + f"{'Tarn/least':>12}{'Tarn/pybind':>13}")
    for workload, figures in results.items():
        row = f"{workload:<12}"
        for impl in IMPLS:
            row += f"{figures[impl]['median']:>13.1f} /{figures[impl]['fastest']:>7.1f}"
        row += f"{paired(figures['tarn'], figures[least_floor(figures)]):>11.2f}x"
        row += f"{paired(figures['tarn'], figures['pybind11']):>12.2f}x"
        print(row)
    for other, title in (("tarn-10", "Input length: Tarn over 1,000,000 elements and, in the same process, "
                                      "a second copy over 10 (median ns)"),
                         ("memcpy", "Output cost: one vector out, Tarn against a plain memcpy of the same doubles "
                                    "(median ns)")):
        compared = [w for w in results if other in results[w]]
        if not compared:
            continue
        print()
        print(title)
        for workload in compared:
            t, o = results[workload]["tarn"], results[workload][other]
            print(f"{workload:<12}{t['median']:>12.1f}{o['median']:>12.1f}{paired(t, o):>10.2f}x")
    if counted:
        print()
        print("Instructions per call (callgrind, N and 2N calls differenced, PYTHONHASHSEED=0)")
        print(f"{'workload':<12}" + "".join(f"{impl:>18}" for impl in IMPLS) + f"{'Tarn/least':>12}")
        for workload in sorted({w for w, _ in counted}):
            least = min(counted[(workload, impl)] for impl in FLOORS)
            print(f"{workload:<12}" + "".join(f"{counted[(workload, impl)]:>18.0f}" for impl in IMPLS)
                  + f"{counted[(workload, 'tarn')] / least:>11.2f}x")
    if log:
        print()
        print(f"DEBUG lines per second into a file, one process, {log['rounds']} rounds of interleaved blocks "
              f"(median / best; ns per line at the median)")
        names = {"tarn": "Tarn", "spdlog": f"spdlog {log['spdlog_version']} basic_file_sink_mt",
                 "floor": "raw floor (stack buffer, one fwrite)"}
        for key, line in (("writers", "per-argument line"), ("fixed", "fixed message")):
            if key not in log:
                continue
            print(f"  {line}")
            for writer, figures in log[key].items():
                print(f"    {names.get(writer, writer):<38}{figures['median'] / 1e6:>8.2f} M /{figures['best'] / 1e6:>6.2f} M"
                      f"{1e9 / figures['median']:>8.0f} ns")
    if memory:
        print()
        print(f"Resident memory (VmRSS) of Tarn's process, workload mixed: {memory['rss_before_kib']:,} KiB after "
              f"1,000 calls, {memory['rss_after_kib']:,} KiB after {memory['memory_calls']:,} more "
              f"({memory['seconds'] * 1e9 / memory['memory_calls']:.0f} ns per call)")
    print()
    print("Every implementation wrote output arrays byte-identical to Tarn's"
          + (", and both loggers the same lines." if log else "."))

    print()
    print("Targets")
    for name, state, figures in targets(results, counted, log, memory):
        print(f"  {state:<13}{name:<58}{figures}")
    if args.json:
        args.json.write_text(json.dumps({"time": results, "log": log, "memory": memory,
                                         "instructions": {f"{w}/{i}": v for (w, i), v in counted.items()}}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
