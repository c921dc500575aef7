#!/usr/bin/env bash
# Writes the Windows bundles a modeller unzips: build/package/Tarn-<version>-python3XY-win64.zip
# for each Python the Windows build supports, each holding Tarn.dll and tarn-host.exe of that
# build, the examples, scripting/ and README-Windows.txt.
#
#   scripts/package-windows.sh [--no-build] [--check] [VERSION...]
#
# VERSION: as for scripts/windows-dll.sh (3.14 and 3.11 when none is named), whose builds in
# build/windows-X.Y are made first unless --no-build is given. --check then checks each zip:
# the DLL's tables (`Tarn` the only export; KERNEL32, the C runtime, and python3XY.dll delayed),
# the listed contents, and, under Wine (WINEPREFIX: a prefix ready for use), that the bundled
# tarn-host.exe loads the bundled Tarn.dll with no Python present: ReportVersion gives 1.88 and
# Initialize fails with the log naming the missing python3XY.dll.
set -euo pipefail

here=$(dirname "$(realpath -e -- "${BASH_SOURCE[0]}")")
repo=$(dirname "$here")
wine=${TARN_WINE:-/usr/lib/wine/wine64}

log() { echo "package: $*"; }
die() { echo "package: $*" >&2; exit 1; }

version=$(sed -n 's/^#define TARN_VERSION "\(.*\)"$/\1/p' "$repo/include/Version.h")
[[ -n "$version" ]] || die "no TARN_VERSION in include/Version.h"

# The zip's files below its top folder, sorted: what --check expects to find.
expected_contents() {
  (cd "$repo" && {
    printf '%s\n' Tarn.dll tarn-host.exe README-Windows.txt
    git ls-files examples scripting 2>/dev/null || find examples scripting -type f
  } | grep -v -E '(^|/)(__pycache__|\.mypy_cache)(/|$)' | LC_ALL=C sort)
}

package_one() {
  local py=$1 digits=${1/./} build=$repo/build/windows-$1
  local name=Tarn-$version-python$digits-win64 stage
  [[ -f "$build/Tarn.dll" && -f "$build/tarn-host.exe" ]] || die "no Windows build in $build (scripts/windows-dll.sh $py)"
  stage=$(mktemp -d)
  mkdir -p "$stage/$name"
  cp "$build/Tarn.dll" "$build/tarn-host.exe" "$stage/$name/"
  # Without the debugging sections (most of their size); the symbol table stays, which shows
  # the delayed import's descriptor.
  x86_64-w64-mingw32-strip --strip-debug "$stage/$name/Tarn.dll" "$stage/$name/tarn-host.exe"
  local file
  while read -r file; do
    case "$file" in Tarn.dll | tarn-host.exe | README-Windows.txt) continue ;; esac
    mkdir -p "$stage/$name/$(dirname "$file")"
    cp "$repo/$file" "$stage/$name/$file"
  done < <(expected_contents)
  # The examples name the Python this bundle is built for.
  sed -i -E "s/(\"python_path\": *\"C:\\\\\\\\Python)3[0-9]+\"/\1$digits\"/" "$stage/$name"/examples/*/Tarn.json
  # The README with this bundle's versions, in Windows line ends for Notepad.
  sed -e "s/@VERSION@/$version/g" -e "s/@PYTHON@/$py/g" -e "s/@DIGITS@/$digits/g" -e 's/$/\r/' \
    "$repo/packaging/README-Windows.txt" >"$stage/$name/README-Windows.txt"
  mkdir -p "$repo/build/package"
  rm -f "$repo/build/package/$name.zip"
  (cd "$stage" && zip -q -r -X "$repo/build/package/$name.zip" "$name")
  rm -rf "$stage"
  log "wrote build/package/$name.zip"
}

check_one() {
  local py=$1 digits=${1/./} name zip dir ok=1
  name=Tarn-$version-python$digits-win64
  zip=$repo/build/package/$name.zip
  dir=$(mktemp -d)
  unzip -q "$zip" -d "$dir"
  # Contents.
  local listed
  listed=$(cd "$dir/$name" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
  if [[ "$listed" != "$(expected_contents)" ]]; then
    log "$name.zip: contents differ from the list:"
    diff <(expected_contents) <(echo "$listed") || true
    ok=0
  fi
  # Tables.
  "$here/windows-dll.sh" --check-dll "$dir/$name/Tarn.dll" "python$digits.dll" || ok=0
  # Loaded by its own tarn-host.exe under Wine, with no Python anywhere.
  if [[ -n "${WINEPREFIX:-}" ]]; then
    local model=$dir/model
    mkdir -p "$model"
    cp "$dir/$name/Tarn.dll" "$model/"
    printf '{"python_path": "C:\\\\no-python-here", "script_path": "model.py", "function_name": "calc",\n "log_level": 2, "inputs": [], "outputs": []}\n' >"$model/Tarn.json"
    mkdir -p "$WINEPREFIX/drive_c/no-python-here/Lib/encodings"
    : >"$WINEPREFIX/drive_c/no-python-here/Lib/encodings/__init__.py"
    echo '[{"method": 2}, {"method": 0}]' >"$model/calls.json"
    local out
    out=$(cd "$model" && "$wine" "$dir/$name/tarn-host.exe" --calls calls.json Tarn.dll 2>&1 </dev/null) || {
      log "$name: tarn-host.exe failed under Wine: $out"
      ok=0
    }
    if ! grep -q '"method":2,"status":0,"outputs":\[1.88' <<<"$out" || ! grep -q '"method":0,"status":1' <<<"$out"; then
      log "$name: unexpected results under Wine: $out"
      ok=0
    elif ! grep -q "Could not load python$digits.dll from the Python home 'C:\\\\no-python-here'" "$model/Tarn_log.txt"; then
      log "$name: the log does not name the missing python$digits.dll:"
      cat "$model/Tarn_log.txt"
      ok=0
    else
      log "$name: the bundled tarn-host.exe loads the bundled Tarn.dll under Wine; the log names python$digits.dll"
    fi
  fi
  rm -rf "$dir"
  ((ok)) || return 1
  log "$name.zip: checked"
}

main() {
  local build=1 check=0
  while (($#)); do
    case "$1" in
      --no-build) build=0 ;;
      --check) check=1 ;;
      *) break ;;
    esac
    shift
  done
  local versions=("$@") py
  ((${#versions[@]})) || versions=(3.14 3.11)
  if ((build)); then "$here/windows-dll.sh" "${versions[@]}"; fi
  for py in "${versions[@]}"; do package_one "$py"; done
  if ((check)); then
    for py in "${versions[@]}"; do check_one "$py"; done
  fi
}

# Read to the end before running, so that editing this file cannot disturb a run.
main "$@"; exit
