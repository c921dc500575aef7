#!/usr/bin/env bash
# Soak run of Tarn: builds tarn-soak in Release (build/soak) and runs, each in a process of its
# own, a million checked Calculate calls of a model with every input and output kind, and a
# thousand Initialize/Calculate/Cleanup cycles, printing resident memory before and after.
#
#   bench/soak.sh [--calls N] [--cycles M] [--build-dir DIR]
#
# Not a test: nothing here is registered with CTest. Exit status 0 when every call held.
set -euo pipefail

here=$(dirname "$(realpath -e -- "${BASH_SOURCE[0]}")")
repo=$(dirname "$here")
calls=1000000
cycles=1000
build=$repo/build/soak

while (($#)); do
  case "$1" in
    --calls) calls=$2; shift 2 ;;
    --cycles) cycles=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    -h|--help) sed -n '2,8s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "soak.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

# The embedded interpreter reads PYTHON* variables; run in the environment the tests use.
while read -r var; do unset "$var"; done < <(compgen -e | grep -E '^(PYTHON|VIRTUAL_ENV)' || true)

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=/usr/bin/python3 \
  -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_HOST=OFF >/dev/null
cmake --build "$build" --target tarn-soak -j"$(nproc)" >/dev/null

echo "Tarn soak run, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$repo" rev-parse --short HEAD)"
rc=0
"$build/bench/tarn-soak" calls "$calls" || rc=1
"$build/bench/tarn-soak" cycles "$cycles" || rc=1
if ((rc)); then echo "SOAK FAILED"; else echo "SOAK PASSED"; fi
exit "$rc"
