#!/bin/sh
# Builds Tarn and tarn-bench-gil in Release (build/bench-gil-PYTHON) and prints, per workload, what
# "release_gil_between_calls" adds to a Calculate call, measured in one process.
#   PYTHON=/usr/bin/python3.14 bench/gil.sh    inside the target root
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-/usr/bin/python3}
build="$root/build/bench-gil-$(basename "$python")"

cmake -S "$root" -B "$build" -DPython_EXECUTABLE="$python" -DCMAKE_BUILD_TYPE=Release \
  -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_HOST=OFF -DTARN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"${TARN_JOBS:-4}" --target tarn-bench-gil >/dev/null

echo "release_gil_between_calls: $(date -u '+%Y-%m-%d %H:%M UTC'), $("$python" -c 'import sys, numpy; print("Python", sys.version.split()[0] + ", NumPy", numpy.__version__)')"
for workload in ${WORKLOADS:-scalar mixed}; do
  "$build/bench/tarn-bench-gil" --workload "$workload" --seconds "${SECONDS_PER_WORKLOAD:-3}"
done
