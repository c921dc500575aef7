#!/bin/sh
# Builds Tarn and the side-by-side benchmark in Release (build/bench) and prints its table:
# Tarn, the floor and a pybind11 peer in one process per workload, plus callgrind counts.
# Extra arguments go to bench/side.py (--seconds S, --workloads ..., --no-instructions).
#   PYTHON=/usr/bin/python3.14 bench/side.sh    inside the target root
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-/usr/bin/python3}
build="$root/build/bench-$(basename "$python")"

cmake -S "$root" -B "$build" -DPython_EXECUTABLE="$python" -DCMAKE_BUILD_TYPE=Release \
  -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_HOST=OFF -DTARN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j8 --target tarn-bench-side >/dev/null

echo "Tarn side by side: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, $("$python" -c 'import sys, numpy; print("Python", sys.version.split()[0] + ", NumPy", numpy.__version__)')"
exec "$python" "$root/bench/side.py" --program "$build/bench/tarn-bench-side" "$@"
