#!/bin/sh
# Builds Tarn and the side-by-side benchmarks in Release (build/bench-PYTHON) and prints their
# tables: Tarn, the floor and a pybind11 peer in one process per workload, callgrind counts,
# Tarn's logger against spdlog, resident memory over a million calls, and the targets.
# Extra arguments go to bench/side.py (--seconds S, --workloads ..., --no-instructions,
# --memory-calls N, --no-log).
#   PYTHON=/usr/bin/python3.14 bench/side.sh    inside the target root
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-/usr/bin/python3}
build="$root/build/bench-$(basename "$python")"

cmake -S "$root" -B "$build" -DPython_EXECUTABLE="$python" -DCMAKE_BUILD_TYPE=Release \
  -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_HOST=OFF -DTARN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"${TARN_JOBS:-6}" --target tarn-bench-side >/dev/null
log_program=""
if grep -q '^spdlog_DIR:PATH=.*NOTFOUND' "$build/CMakeCache.txt"; then
  echo "side.sh: spdlog is not installed (scripts/setup-native.sh installs it): no logger comparison" >&2
else
  cmake --build "$build" -j"${TARN_JOBS:-6}" --target tarn-bench-log >/dev/null
  log_program="$build/bench/tarn-bench-log"
fi

echo "Tarn side by side: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, $("$python" -c 'import sys, numpy; print("Python", sys.version.split()[0] + ", NumPy", numpy.__version__)')"
exec "$python" "$root/bench/side.py" --program "$build/bench/tarn-bench-side" ${log_program:+--log-program "$log_program"} "$@"
