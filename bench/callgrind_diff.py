#!/usr/bin/env python3
"""Instructions per Calculate call, by function, from two callgrind profiles of the same program
that differ only in the number of calls (N and 2N): the difference divided by N leaves out the
start-up (interpreter, NumPy, script) and counts exactly what the extra calls executed.

usage: callgrind_diff.py SHORT.out LONG.out EXTRA_CALLS [--inclusive] [--top N]
"""

import argparse
import re
import subprocess

LINE = re.compile(r"\s*([\d,]+)\s+(?:\(\s*[\d.]+%\)\s+)?(.*)$")


def load(path, inclusive):
    text = subprocess.run(
        ["callgrind_annotate", "--threshold=100", f"--inclusive={'yes' if inclusive else 'no'}", path],
        capture_output=True, text=True, check=True).stdout
    costs = {}
    for line in text.splitlines():
        m = LINE.match(line)
        if not m or not m.group(2):
            continue
        name = re.sub(r"'\d+", "", m.group(2).strip())        # recursion levels
        name = re.sub(r"/tmp/tarn-bench-\w+/", "", name)       # the temporary folder
        name = re.sub(r"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", "std::string", name)
        costs[name] = costs.get(name, 0) + int(m.group(1).replace(",", ""))
    return costs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("short")
    parser.add_argument("long")
    parser.add_argument("extra_calls", type=int)
    parser.add_argument("--inclusive", action="store_true")
    parser.add_argument("--top", type=int, default=30)
    args = parser.parse_args()
    a, b = load(args.short, args.inclusive), load(args.long, args.inclusive)
    per_call = {k: (b.get(k, 0) - a.get(k, 0)) / args.extra_calls for k in set(a) | set(b)}
    for name, cost in sorted(per_call.items(), key=lambda item: -item[1])[:args.top]:
        if cost >= 0.5:
            print(f"{cost:10.1f}  {name[:200]}")


if __name__ == "__main__":
    main()
