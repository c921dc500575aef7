#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer, libFuzzer)
# and runs each one for a while, starting from its seed corpus in fuzz/corpus/<target>.
# Exits non-zero when any target reports a finding (crash, sanitizer report, leak, timeout,
# out-of-memory or a broken invariant).
#
#   fuzz/run.sh [SECONDS] [JOBS] [TARGET...]
#
#   SECONDS  time per target (default 60)
#   JOBS     parallel fuzzing processes per target (default 1; more uses libFuzzer's fork mode)
#   TARGET   fuzz_config and/or fuzz_results (default both)
#
# Environment: TARN_FUZZ_BUILD (build directory, default build/fuzz), TARN_FUZZ_OUT (where
# the grown corpora, findings and logs go; default a new directory under /tmp, kept),
# TARN_FUZZ_NO_BUILD=1 (use the targets already built), TARN_FUZZ_LEAKS_PER_INPUT=1 (libFuzzer's
# leak check after single inputs too; slow), PYTHON (default /usr/bin/python3).
set -euo pipefail

seconds=${1:-60}
jobs=${2:-1}
shift $(( $# < 2 ? $# : 2 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_config fuzz_results)

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TARN_FUZZ_BUILD:-$root/build/fuzz}
out=${TARN_FUZZ_OUT:-$(mktemp -d /tmp/tarn-fuzz-run.XXXXXX)}
python=${PYTHON:-/usr/bin/python3}
mkdir -p "$out"

# Each fuzzing process makes a directory for its configuration and script there; a process
# that crashes leaves its directory behind, so all of them go when this script ends.
TARN_FUZZ_TMPDIR=$(mktemp -d /dev/shm/tarn-fuzz-run.XXXXXX 2>/dev/null || mktemp -d)
export TARN_FUZZ_TMPDIR
trap 'rm -rf "$TARN_FUZZ_TMPDIR"' EXIT

if [ "${TARN_FUZZ_NO_BUILD:-0}" != 1 ]; then
  if ! CXX=${CXX:-clang++} cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DPython_EXECUTABLE="$python" -DTARN_BUILD_FUZZ=ON -DTARN_SANITIZE=ON \
         -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_HOST=OFF -DTARN_BUILD_BENCH=OFF >"$out/cmake.log" 2>&1 ||
     ! cmake --build "$build" --target "${targets[@]}" -j"$(nproc)" >"$out/build.log" 2>&1; then
    echo "!! could not build the fuzz targets (logs in $out):" >&2
    tail -n 30 "$out/build.log" "$out/cmake.log" 2>/dev/null >&2 || true
    exit 2
  fi
fi

failed=0
for target in "${targets[@]}"; do
  binary="$build/fuzz/$target"
  seeds="$root/fuzz/corpus/$target"
  dir="$out/$target"
  mkdir -p "$dir/corpus" "$dir/findings"
  # Leaks are looked for when each fuzzing process exits. libFuzzer's check after single inputs
  # would scan the interpreter's whole heap whenever Python grows a cache, which is most runs.
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1
        -detect_leaks="${TARN_FUZZ_LEAKS_PER_INPUT:-0}" -artifact_prefix="$dir/findings/")
  if [ "$jobs" -gt 1 ]; then
    args+=(-fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  fi
  echo "== $target: ${seconds}s, $jobs job(s); output in $dir"
  status=0
  # The first corpus directory receives what the run finds; the seeds are only read.
  (cd "$dir" && "$binary" "${args[@]}" "$dir/corpus" "$seeds") >"$dir/fuzz.log" 2>&1 || status=$?
  grep -E '^(#[0-9]+[[:space:]:]+(DONE|pulse|cov)|stat::)' "$dir/fuzz.log" | tail -n 8 || true
  findings=$(find "$dir/findings" -type f | wc -l)
  if [ "$status" -ne 0 ] || [ "$findings" -gt 0 ]; then
    echo "!! $target: exit status $status, $findings finding(s) in $dir/findings (log: $dir/fuzz.log)"
    grep -E '==TARN FUZZ FAILURE==|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' \
      "$dir/fuzz.log" | sed -E 's/==[0-9]+==//; s/0x[0-9a-f]+//g' | sort | uniq -c | head -n 20 || true
    failed=1
  fi
done

exit "$failed"
