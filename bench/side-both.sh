#!/bin/sh
# bench/side.sh in both environments, one after the other: natively (Debian 12's Python) and in
# the target root (Python 3.14, NumPy 2), each ending with its table of targets. Arguments go to
# bench/side.py in both, e.g. bench/side-both.sh --seconds 1. Needs root for the target root.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
echo "== native"
"$root/bench/side.sh" "$@"
echo
echo "== target root"
exec "$root/scripts/in-target.sh" --bind "$root" --env PYTHON=/usr/bin/python3.14 --env "TARN_JOBS=${TARN_JOBS:-6}" \
  -- "$root/bench/side.sh" "$@"
