#!/usr/bin/env bash
# Builds and tests Tarn in every environment it must work in.
#
#   scripts/test.sh [--quick] [--no-setup] [STAGE...]
#
# Stages (all of them when none is named, in this order):
#   native  Debian 12, Python 3.11, NumPy 1.24: build in build/native with warnings as
#           errors, run the tests.
#   asan    The same with AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer in
#           build/asan; any sanitizer report from any process (tests and the tarn-host
#           processes they start) fails the stage.
#   target  CPython 3.14 and NumPy 2 in the target root (scripts/setup-target.sh): build in
#           build/target inside that root with warnings as errors, run the tests.
#   windows The whole library cross-built as Tarn.dll with mingw-w64 (x86-64) against
#           Windows headers of CPython 3.14 (the target root's) and 3.11 (this machine's)
#           and NumPy, warnings as errors, linked, and its export and import tables
#           checked; then the Windows tests (tests/windows) run under Wine in a fresh
#           prefix, with tarn-host.exe loading the real Tarn.dll and no Python DLL anywhere:
#           scripts/windows-dll.sh --tests (downloads cached in /var/lib/tarn/windows).
#   fuzz    Smoke run of the libFuzzer targets (clang, ASan+UBSan) over their seed corpora and
#           for TARN_FUZZ_SECONDS (default 60) each: fuzz/run.sh.
#
# Options:
#   --quick     native, and windows for Python 3.11 only (no sanitizer build, no target root)
#   --no-setup  skip scripts/setup-native.sh and scripts/setup-target.sh
#   -h, --help  this text
#
# Environment: TARN_JOBS (parallel jobs, default: number of CPUs), TARN_CTEST_ARGS (extra
# ctest arguments, e.g. "-R Config"), TARN_TARGET_ROOT (see scripts/setup-target.sh),
# TARN_WINDOWS_CACHE and TARN_MINGW_CXX (see scripts/windows-dll.sh), TARN_DEBIAN_MIRROR
# (see scripts/debian-mirror.sh).
# Each stage's output is also written to build/test-logs/STAGE.log.
set -euo pipefail

all_stages=(native asan target windows fuzz)

here=$(dirname "$(realpath -e -- "${BASH_SOURCE[0]}")")
repo=$(dirname "$here")
cd "$repo"

jobs=${TARN_JOBS:-$(nproc)}
read -r -a ctest_extra <<<"${TARN_CTEST_ARGS:-}"
# Per-test limit, so that a hanging test fails its stage instead of stalling the run.
ctest_timeout=600

# The comment block at the top of this file, without its "#".
usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; }

wants() { [[ " ${selected[*]} " == *" $1 "* ]]; }

# Builds name their interpreter (the python3 first on PATH may lack NumPy), and the embedded
# interpreter reads PYTHON* variables: clear them all, so that every machine runs the tests
# as CI does and the native stages see the same environment as the target stage.
while read -r var; do unset "$var"; done < <(compgen -e | grep -E '^(PYTHON|VIRTUAL_ENV)' || true)

log_dir=$repo/build/test-logs
selected=()
windows_pythons=()  # all that scripts/windows-dll.sh knows
setup=1

ctest_run() {
  local dir=$1
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" \
    --timeout "$ctest_timeout" ${ctest_extra[@]+"${ctest_extra[@]}"}
}

stage_native() {
  cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE=/usr/bin/python3 -DTARN_WERROR=ON
  cmake --build build/native -j"$jobs"
  ctest_run build/native
}

stage_asan() {
  local reports=$repo/build/asan/sanitizer-reports
  # Debug keeps every frame in the reports; benchmarks are not run here.
  cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug \
    -DPython_EXECUTABLE=/usr/bin/python3 -DTARN_WERROR=ON -DTARN_SANITIZE=ON -DTARN_BUILD_BENCH=OFF
  cmake --build build/asan -j"$jobs"
  rm -rf "$reports"
  mkdir -p "$reports"
  # Every sanitized process, including the tarn-host processes that tests start (and whose
  # exit status a test may expect to be non-zero anyway), writes its reports into $reports;
  # the stage fails when any report is there, whatever the tests concluded.
  # - GCC links UBSan as a runtime of its own that ignores log_path and prints to stderr, so
  #   a UBSan finding aborts and ASan's handler writes the abort, with its stack, as a report.
  #   (Its setup also redirects ASan's reports to UBSan's log_path, hence both in $reports.)
  # - PYTHONMALLOC=malloc puts Python's objects on the heap that LSan scans, so a Python object
  #   that the library leaks is reported; the full (slow) unwinder gives stacks through the
  #   interpreter, which lets scripts/lsan.supp name the interpreter's own leaks precisely.
  local rc=0
  PYTHONMALLOC=malloc \
  ASAN_OPTIONS="log_path=$reports/asan:halt_on_error=1:handle_abort=1:detect_leaks=1:fast_unwind_on_malloc=0:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1" \
  UBSAN_OPTIONS="log_path=$reports/ubsan:halt_on_error=1:abort_on_error=1:print_stacktrace=1:report_error_type=1" \
  LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0" \
    ctest_run build/asan || rc=$?
  local files=()
  mapfile -t files < <(find "$reports" -type f | sort)
  if ((${#files[@]})); then
    echo "asan: ${#files[@]} sanitizer report file(s) in $reports:"
    local f
    for f in "${files[@]}"; do
      echo "----- $f"
      head -n 60 "$f"
    done
    return 1
  fi
  return "$rc"
}

stage_target() {
  if ((EUID != 0)); then
    echo "target: needs root (chroot into the target root)"
    return 1
  fi
  local cmd extra=""
  ((${#ctest_extra[@]})) && extra=$(printf ' %q' "${ctest_extra[@]}")
  cmd="set -e; cd $(printf %q "$repo")
cmake -S . -B build/target -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=/usr/bin/python3.14 -DTARN_WERROR=ON
cmake --build build/target -j$jobs
ctest --test-dir build/target --output-on-failure --no-tests=error -j$jobs --timeout $ctest_timeout$extra"
  "$here/in-target.sh" --bind "$repo" -- /bin/bash -c "$cmd"
}

stage_windows() {
  "$here/windows-dll.sh" --tests ${windows_pythons[@]+"${windows_pythons[@]}"}
}

stage_fuzz() {
  "$repo/fuzz/run.sh" "${TARN_FUZZ_SECONDS:-60}" 4
}

declare -A result duration
order=()

# Runs one step with errexit in force and records its outcome. It must not be called as part
# of a condition (if, ||, &&), where bash would ignore errexit inside the step.
run_step() {
  local name=$1 fn=$2 start rc
  order+=("$name")
  echo
  echo "===== $name ====="
  start=$SECONDS
  set +e
  (set -euo pipefail; "$fn") 2>&1 | tee "$log_dir/$name.log"
  rc=${PIPESTATUS[0]}
  set -e
  duration[$name]=$((SECONDS - start))
  if ((rc == 0)); then result[$name]=PASS; else result[$name]="FAIL (exit $rc)"; fi
  echo "===== $name: ${result[$name]} in ${duration[$name]}s ====="
}

passed() { [[ "${result[$1]}" == PASS ]]; }

skip_step() {
  order+=("$1")
  result[$1]="SKIPPED ($2)"
  duration[$1]=0
}

setup_native() { "$here/setup-native.sh"; }
setup_target() { "$here/setup-target.sh"; }

main() {
  local stages=() s
  setup=1
  while (($#)); do
    case "$1" in
      --quick) stages+=(native windows); windows_pythons=(3.11) ;;
      --no-setup) setup=0 ;;
      -h|--help) usage; return 0 ;;
      -*) echo "test.sh: unknown option $1" >&2; usage >&2; return 2 ;;
      *)
        if [[ " ${all_stages[*]} " != *" $1 "* ]]; then
          echo "test.sh: unknown stage $1 (stages: ${all_stages[*]})" >&2
          return 2
        fi
        stages+=("$1")
        ;;
    esac
    shift
  done
  ((${#stages[@]})) || stages=("${all_stages[@]}")
  # Keep the canonical order and drop repeats.
  selected=()
  for s in "${all_stages[@]}"; do
    if [[ " ${stages[*]} " == *" $s "* ]]; then selected+=("$s"); fi
  done

  mkdir -p "$log_dir"
  local total_start=$SECONDS
  if ((setup)); then
    run_step setup-native setup_native
    if ! passed setup-native; then
      for s in "${selected[@]}"; do skip_step "$s" "setup-native failed"; done
      selected=()
    fi
    # The Windows build takes Python 3.14's headers, libpython and NumPy from the target root.
    if wants target || { wants windows && ((${#windows_pythons[@]} == 0)); }; then
      run_step setup-target setup_target
    fi
  fi

  for s in "${selected[@]}"; do
    if [[ "$s" == target || "$s" == windows ]] && [[ -n "${result[setup-target]:-}" ]] && ! passed setup-target; then
      skip_step "$s" "setup-target failed"
      continue
    fi
    run_step "$s" "stage_$s"
  done

  local failed=0 name
  echo
  echo "===== Summary ($((SECONDS - total_start))s) ====="
  for name in "${order[@]}"; do
    printf '  %-13s %-28s %5ss\n' "$name" "${result[$name]}" "${duration[$name]}"
    passed "$name" || failed=1
  done
  if ((failed)); then
    echo "FAILED (logs in build/test-logs/)"
    return 1
  fi
  echo "ALL PASSED"
}

# Read to the end before running, so that editing this file cannot disturb a run.
main "$@"; exit
