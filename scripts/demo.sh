#!/usr/bin/env bash
# Builds Tarn and runs the reservoir example (examples/reservoir) for a year of daily steps
# through tarn-host, the stand-in for GoldSim: ReportVersion, ReportArguments, Initialize,
# 365 Calculate calls, Cleanup. Writes the outputs as CSV and tells where they and the log are.
#
#   scripts/demo.sh [--no-setup]
#
#   --no-setup  do not run scripts/setup-native.sh (which installs the Debian packages needed)
#   -h, --help  this text
#
# Builds in build/demo (Release) and runs in build/demo/reservoir. On a fresh Debian 12
# machine run it as root (or with sudo) so that the packages can be installed.
set -euo pipefail

here=$(dirname "$(realpath -e -- "${BASH_SOURCE[0]}")")
repo=$(dirname "$here")
build=$repo/build/demo
run_dir=$build/reservoir
python=/usr/bin/python3  # Debian's Python with NumPy, whatever python3 is first on PATH
jobs=${TARN_JOBS:-$(nproc)}

usage() { sed -n '2,12s/^# \{0,1\}//p' "$0"; }

setup=1
while (($#)); do
  case "$1" in
    --no-setup) setup=0 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

# A foreign Python environment must not leak into the embedded interpreter.
unset PYTHONHOME PYTHONPATH VIRTUAL_ENV

step() { printf '==> %s\n' "$*"; }

if ((setup)); then
  step "Checking the packages needed (scripts/setup-native.sh)"
  if ! "$here/setup-native.sh"; then
    echo "demo: installing the packages failed; run the demo as root (sudo scripts/demo.sh)" >&2
    exit 1
  fi
fi

mkdir -p "$build"
build_log=$build/build.log
step "Building Tarn and tarn-host (Release, in ${build#"$repo"/}; compiler output in ${build_log#"$repo"/})"
if ! {
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$python" \
    -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_BENCH=OFF &&
    cmake --build "$build" -j"$jobs" --target Tarn tarn-host
} >"$build_log" 2>&1; then
  tail -n 30 "$build_log" >&2
  echo "demo: the build failed; the whole output is in $build_log" >&2
  exit 1
fi

# The model folder, as a GoldSim modeller lays it out: the library, its JSON file (named
# like the library) and the script, with the inputs that stand in for GoldSim's.
step "Preparing the model folder ${run_dir#"$repo"/}"
rm -rf "$run_dir"
mkdir -p "$run_dir"
cp "$build/Tarn.so" "$run_dir/Tarn.so"
cp "$repo/examples/reservoir/reservoir.py" "$repo/examples/reservoir/inputs.csv" "$run_dir/"
# The example names a Windows Python; point it at this machine's.
"$python" - "$repo/examples/reservoir/Tarn.json" "$run_dir/Tarn.json" <<'PY'
import json, sys
with open(sys.argv[1]) as f:
    config = json.load(f)
config["python_path"] = sys.base_prefix
with open(sys.argv[2], "w") as f:
    json.dump(config, f, indent=2)
    f.write("\n")
PY
if ! check_report=$(cd "$run_dir" && "$build/tarn-host" check Tarn.so); then
  printf '%s\n' "$check_report" >&2
  echo "demo: the configuration is rejected" >&2
  exit 1
fi

step "Running 365 daily steps of the reservoir water balance"
cd "$run_dir"
rc=0
"$build/tarn-host" run Tarn.so --inputs inputs.csv --out "$run_dir/outputs.csv" || rc=$?
if ((rc != 0)); then
  echo "demo: the run failed (exit $rc); the log is $run_dir/Tarn_log.txt" >&2
  exit "$rc"
fi

# A few numbers a modeller looks at first, from the CSV just written.
awk -F, 'NR > 1 {
    if (min == "" || $2 < min) { min = $2; min_day = $1 }
    if ($4 > 0) spill_days++
    if ($6 > 0) short_days++
    spilled += $4; short += $6; last = $2
  }
  END {
    printf "\nSummary: lowest storage %.0f ML on day %d; %d days spilled (%.0f ML), %d days short of demand (%.0f ML); %.0f ML at the end of the year.\n",
           min, min_day, spill_days, spilled, short_days, short, last
  }' "$run_dir/outputs.csv"
cat <<EOF_NOTE

See how the configuration lays out GoldSim's arrays:
  $build/tarn-host check $run_dir/Tarn.so
EOF_NOTE
