#!/bin/sh
# Builds Tarn and its benchmarks in Release (build/bench) and prints the table of results.
# Extra arguments go to report.py, e.g. --repeats 7 or --cpu 3.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
python=/usr/bin/python3

cmake -S "$root" -B "$build" -DPython_EXECUTABLE="$python" -DCMAKE_BUILD_TYPE=Release \
  -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_HOST=OFF -DTARN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j8 --target tarn-bench tarn-bench-floor >/dev/null

echo "Tarn benchmarks: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, $("$python" -c 'import sys, numpy; print("Python", sys.version.split()[0] + ", NumPy", numpy.__version__)')"
exec "$python" "$root/bench/report.py" --build-dir "$build/bench" --json "$build/bench-results.json" "$@"
