#!/bin/sh
# Instructions per Calculate call, by function, for Tarn and for the floor, counted by callgrind
# (deterministic, unlike the timings). Needs valgrind and a build from bench/run.sh.
# usage: bench/profile.sh [WORKLOAD [CALLS]]   (default: mixed 5000)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/bench/bench"
workload=${1:-mixed}
calls=${2:-5000}
out=$(mktemp -d /tmp/tarn-profile-XXXXXX)

for program in tarn-bench tarn-bench-floor; do
  for n in "$calls" $((2 * calls)); do
    PYTHONHASHSEED=0 valgrind --tool=callgrind --callgrind-out-file="$out/$program-$n.out" \
      "$bin/$program" --workload "$workload" --memory "$n" >/dev/null 2>"$out/$program-$n.err" &
  done
done
wait

for program in tarn-bench tarn-bench-floor; do
  for mode in self inclusive; do
    flag=""
    [ "$mode" = inclusive ] && flag=--inclusive
    echo "== $program, workload $workload: instructions per call, $mode cost"
    /usr/bin/python3 "$root/bench/callgrind_diff.py" "$out/$program-$calls.out" "$out/$program-$((2 * calls)).out" \
      "$calls" $flag --top 40
    echo
  done
done
echo "profiles kept in $out"
