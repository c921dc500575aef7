#!/usr/bin/env bash
# Cross-builds the whole library as the Windows x86-64 DLL Tarn.dll with mingw-w64, links it,
# and checks what it exports and imports: once for each Python it is built for, each with its
# tarn-host.exe (which needs no Python, but applies that version's rules for "python_path").
#
#   scripts/windows-dll.sh [--tests] [VERSION...]
#                       VERSION: 3.14 (the target root's), 3.11 (this machine's); both when
#                       none is named. --tests: the first build also makes the Windows tests
#                       (tests/windows, against GoogleTest built for Windows from Debian's
#                       googletest source package) and runs them under Wine (wine64), then
#                       writes the bundles (scripts/package-windows.sh) and checks each one.
#   scripts/windows-dll.sh --check-dll DLL PYTHON_DLL   checks one DLL's tables only
#
# For Python X.Y, in build/windows-X.Y:
#   - Python's headers are the Linux ones of that Python (3.14: the target root's, 3.11: this
#     machine's) with pyconfig.h replaced by the Windows one, PC/pyconfig.h of Debian's source
#     package of that CPython, fetched with `apt-get source` from the configured Debian mirror
#     (scripts/debian-mirror.sh) through a private apt state, so the machine's apt setup stays
#     as it is;
#   - the import library of pythonXY.dll is made by dlltool from the names that the same
#     Python's Linux libpython exports;
#   - NumPy's headers are the same environment's, with the lines of numpy/_numpyconfig.h that
#     describe the platform set as a Windows x86-64 NumPy has them;
#   - the library is built with the posix-threads mingw compiler (the win32 one has no
#     std::mutex), warnings as errors, and linked with -static (no libstdc++, libgcc or
#     winpthread DLL to ship).
# The DLL must then export `Tarn` alone, undecorated, and import from the Python DLL,
# KERNEL32.dll and the C runtime only.
#
# Downloads are cached in TARN_WINDOWS_CACHE (default /var/lib/tarn/windows) and reused:
# once each source package's pyconfig.h is there, no network is needed. The mirror serves
# some source packages only in part; when no version of a package can be fetched, the Windows
# pyconfig.h of the next CPython in the build's list is used, and the stage says so.
# TARN_MINGW_CXX names another compiler, TARN_TARGET_ROOT another target root, TARN_JOBS the
# parallel jobs.
set -euo pipefail

here=$(dirname "$(realpath -e -- "${BASH_SOURCE[0]}")")
repo=$(dirname "$here")
# shellcheck source=debian-mirror.sh
source "$here/debian-mirror.sh"

cache=${TARN_WINDOWS_CACHE:-/var/lib/tarn/windows}
target_root=${TARN_TARGET_ROOT:-/var/lib/tarn/target-root}
target_suite=sid
cxx=${TARN_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
tools=x86_64-w64-mingw32
jobs=${TARN_JOBS:-$(nproc)}
wine=${TARN_WINE:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
run_tests=0
gtest=""
delay_library=libpython_delay.a
delay_descriptor=__DELAY_IMPORT_DESCRIPTOR_libpython_delay_a

log() { echo "windows: $*"; }
die() { echo "windows: $*" >&2; exit 1; }

# VERSION -> "ROOT SOURCE-PACKAGE..." : where that Python's Linux build lives, and the source
# packages whose PC/pyconfig.h may serve, best first.
declare -A build_root build_sources
build_root[3.14]=$target_root
build_sources[3.14]="python3.14 python3.13"
build_root[3.11]=/
build_sources[3.11]="python3.11"

# --- Debian source packages, through apt state of our own ---------------------------------

apt_dir=$cache/apt
apt_ready=0
apt_opts=()

# Makes a private apt configuration with deb-src lines for the target's suite and this
# machine's release, and updates its lists (once per run).
apt_prepare() {
  ((apt_ready)) && return 0
  local mirror codename
  mirror=$(debian_mirror) || return 1
  codename=$(debian_codename) || return 1
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  {
    echo "deb-src [signed-by=$keyring] $mirror $target_suite main"
    echo "deb-src [signed-by=$keyring] $mirror $codename main"
  } >"$apt_dir/sources.list"
  apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/nonexistent
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
    -o Dir::State::Status=/dev/null -o APT::Sandbox::User=root
    # Unstable's Release files are valid for a week only (see scripts/setup-target.sh).
    -o Acquire::Check-Valid-Until=false
  )
  log "updating the source lists ($target_suite, $codename) from $mirror"
  apt-get "${apt_opts[@]}" -qq update || return 1
  apt_ready=1
}

# Prints the versions of a source package that the lists know, newest first.
source_versions() {
  apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -u -r -V
}

# Makes $cache/src/PKG/pyconfig.h (the Windows pyconfig.h of that CPython) unless it is
# there; fails when no version of PKG can be fetched.
fetch_pyconfig() {
  local pkg=$1 dir=$cache/src/$1
  [[ -f "$dir/pyconfig.h" ]] && return 0
  apt_prepare || return 1
  local version tmp member tarball output
  while read -r version; do
    tmp=$(mktemp -d "$cache/src/.fetch.XXXXXX") || return 1
    if output=$(cd "$tmp" && apt-get "${apt_opts[@]}" -qq source --download-only "$pkg=$version" 2>&1); then
      tarball=$(find "$tmp" -maxdepth 1 -name "${pkg}_*.orig.tar.*" | head -n 1)
      # 3.11 ships PC/pyconfig.h; later versions PC/pyconfig.h.in, which is used as it is.
      member=$(tar -tf "$tarball" | grep -E '^[^/]+/PC/pyconfig\.h(\.in)?$' | head -n 1 || true)
      if [[ -n "$member" ]] && tar -xf "$tarball" -C "$tmp" "$member" && mkdir -p "$dir" &&
         echo "$pkg $version $(basename "$member")" >"$dir/source" &&
         mv "$tmp/$member" "$dir/pyconfig.h"; then
        log "fetched $pkg $version"
        rm -rf "$tmp"
        return 0
      fi
      log "$pkg $version: no PC/pyconfig.h in $(basename "$tarball")"
    else
      log "$pkg $version: not fetched: $(grep -m 1 '^E:' <<<"$output" || echo "${output##*$'\n'}")"
    fi
    rm -rf "$tmp"
  done < <(source_versions "$pkg")
  return 1
}

# Builds GoogleTest for Windows with the build's compiler from Debian's googletest source
# package (this machine's release first), into $cache/googletest (once), and prints that prefix.
googletest_prefix() {
  local dir=$cache/googletest prefix=$cache/googletest/install
  if [[ ! -f "$prefix/lib/libgtest.a" ]]; then
    apt_prepare >&2 || return 1
    local codename tmp tarball
    codename=$(debian_codename) || return 1
    rm -rf "$dir"
    mkdir -p "$dir"
    tmp=$(mktemp -d "$dir/.fetch.XXXXXX") || return 1
    (cd "$tmp" && apt-get "${apt_opts[@]}" -qq source --download-only "googletest/$codename") >&2 || return 1
    tarball=$(find "$tmp" -maxdepth 1 -name 'googletest_*.orig.tar.*' | head -n 1)
    [[ -n "$tarball" ]] || { log "no googletest tarball fetched" >&2; return 1; }
    mkdir -p "$dir/src"
    tar -xf "$tarball" -C "$dir/src" --strip-components=1
    log "googletest: $(basename "$tarball")" >&2
    rm -rf "$tmp"
    cmake -S "$dir/src" -B "$dir/build" -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=AMD64 \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="${cxx%++-posix}cc-posix" -DCMAKE_BUILD_TYPE=Release \
      -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$prefix" >&2 || return 1
    cmake --build "$dir/build" -j"$jobs" >&2 || return 1
    cmake --install "$dir/build" >&2 || return 1
  fi
  echo "$prefix"
}

# --- One build ------------------------------------------------------------------------------

# Writes the .def file of pythonXY.dll: every Py*/_Py* name the Linux libpython exports,
# data marked DATA so that only its __imp_ pointer is defined.
write_def() {
  local libpython=$1 dll=$2
  echo "LIBRARY $dll"
  echo "EXPORTS"
  nm -D --defined-only "$libpython" |
    awk '$3 ~ /^_?Py/ { name = $3; sub(/@.*/, "", name)
                        if ($2 ~ /^[TtWiw]$/) print "  " name; else print "  " name " DATA" }' |
    sort -u
}

# Copies NumPy's include folder and sets the platform lines of _numpyconfig.h as a Windows
# x86-64 NumPy (built with MSVC) has them: 32-bit long and off_t, 16-bit wchar_t, long double
# as double, no <endian.h>, no GCC visibility attribute.
windows_numpy() {
  local from=$1 to=$2 config
  rm -rf "$to"
  mkdir -p "$to"
  cp -rL "$from/numpy" "$to/"
  config=$to/numpy/_numpyconfig.h
  sed -i -E \
    -e '/^#define NPY_HAVE_ENDIAN_H\b/d' \
    -e 's/^(#define NPY_SIZEOF_LONG) .*/\1 4/' \
    -e 's/^(#define NPY_SIZEOF_WCHAR_T) .*/\1 2/' \
    -e 's/^(#define NPY_SIZEOF_OFF_T) .*/\1 4/' \
    -e 's/^(#define NPY_SIZEOF_LONGDOUBLE) .*/\1 8/' \
    -e 's/^(#define NPY_SIZEOF_COMPLEX_LONGDOUBLE) .*/\1 16/' \
    -e 's/^(#define NPY_VISIBILITY_HIDDEN) .*/\1/' \
    "$config"
  grep -q '^#define NPY_SIZEOF_LONG 4$' "$config" || die "$config: no NPY_SIZEOF_LONG line to set"
  grep -q '^#define NPY_SIZEOF_LONGDOUBLE 8$' "$config" || die "$config: no NPY_SIZEOF_LONGDOUBLE line to set"
}

# Prints numpy's include folder (the one holding numpy/_numpyconfig.h) in ROOT.
numpy_include_in() {
  local root=${1%/} dir
  for dir in "$root/usr/lib/python3/dist-packages/numpy/_core/include" \
             "$root/usr/lib/python3/dist-packages/numpy/core/include"; do
    if [[ -f "$dir/numpy/_numpyconfig.h" ]]; then
      echo "$dir"
      return 0
    fi
  done
  return 1
}

# Builds Tarn.dll and tarn-host.exe for Python VERSION; with FIRST=1 also the Windows tests
# when they are to run.
build_one() {
  local version=$1 host=$2 root=${build_root[$1]%/} digits=${1/./}
  local out=$repo/build/windows-$version sdk
  sdk=$out/sdk
  local headers=$root/usr/include/python$version
  local libpython=$root/usr/lib/x86_64-linux-gnu/libpython$version.so.1.0
  [[ -f "$headers/Python.h" && -f "$libpython" ]] ||
    die "no Python $version headers and libpython in ${root:-/} (scripts/setup-native.sh, scripts/setup-target.sh)"
  local numpy
  numpy=$(numpy_include_in "$root") || die "no NumPy headers in ${root:-/}"

  # The Windows pyconfig.h: of this CPython's source, or of the next one that can be had.
  # One run at a time fills the cache.
  local pkg found=""
  flock 8
  for pkg in ${build_sources[$version]}; do
    if fetch_pyconfig "$pkg"; then found=$pkg; break; fi
    log "no source of $pkg could be fetched"
  done
  flock -u 8
  [[ -n "$found" ]] || die "no Windows pyconfig.h for Python $version"
  log "Python $version: pyconfig.h of $(cut -d' ' -f1,2 "$cache/src/$found/source")"
  if [[ "$found" != "python$version" ]]; then
    log "WARNING: Python $version is built with the Windows pyconfig.h of $found"
  fi

  rm -rf "$sdk"
  mkdir -p "$sdk/python" "$sdk/json" "$sdk/lib"
  cp -rL "$headers/." "$sdk/python/"
  # Debian links NumPy's headers into Python's include folder: only the Windows copy may be seen.
  rm -rf "$sdk/python/numpy"
  cp "$cache/src/$found/pyconfig.h" "$sdk/python/pyconfig.h"
  windows_numpy "$numpy" "$sdk/numpy"
  # nlohmann/json is header-only; only its folder is shown to the Windows compiler, not the
  # rest of this machine's /usr/include.
  ln -s /usr/include/nlohmann "$sdk/json/nlohmann"
  write_def "$libpython" "python$digits.dll" >"$sdk/lib/python$digits.def"
  # A delayed import library: Tarn.dll loads with no Python on the search path and loads the
  # DLL itself from "python_path" (platform/PythonLibrary.cpp). The descriptor's symbol is
  # named after the bare -y name, so it is the same for every version.
  (cd "$sdk/lib" && "$tools-dlltool" -d "python$digits.def" -y "$delay_library")

  # The first build also makes the Windows tests, when they are to run.
  local test_options=(-DTARN_BUILD_WINDOWS_TESTS=OFF)
  if ((host && run_tests)); then
    test_options=(-DTARN_BUILD_WINDOWS_TESTS=ON -DGTest_DIR="$gtest/lib/cmake/GTest"
                  -DCMAKE_CROSSCOMPILING_EMULATOR="$wine")
  fi
  # The native stage's build type, so that both see the same optimizer warnings.
  cmake -S "$repo" -B "$out" -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=AMD64 \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_WERROR=ON \
    -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_BENCH=OFF -DTARN_BUILD_HOST=ON \
    "${test_options[@]}" \
    -DCMAKE_SHARED_LINKER_FLAGS=-static -DCMAKE_EXE_LINKER_FLAGS=-static \
    -DTARN_CROSS_PYTHON_INCLUDE_DIR="$sdk/python" \
    -DTARN_CROSS_PYTHON_LIBRARY="$sdk/lib/$delay_library" -DTARN_DELAYED_PYTHON="$delay_descriptor" \
    -DTARN_CROSS_NUMPY_INCLUDE_DIR="$sdk/numpy" \
    -DTARN_CROSS_JSON_INCLUDE_DIR="$sdk/json"
  cmake --build "$out" -j"$jobs"
  check_dll "$out/Tarn.dll" "python$digits.dll"
}

# --- The DLL's tables -----------------------------------------------------------------------

# Fails unless DLL is an x86-64 PE file that exports `Tarn` alone, imports only from
# KERNEL32.dll and the C runtime (msvcrt.dll, or the UCRT's DLLs for a UCRT toolchain), and
# holds the Python DLL as a delayed import. ld leaves the header's delay-import directory
# empty, so the delayed import is seen by its descriptor's symbol and the DLL's name in the
# file, and by the Python DLL's absence from the import table.
check_dll() {
  local dll=$1 python_dll=$2 dump ok=1
  dump=$("$tools-objdump" -p "$dll")
  grep -q 'file format pei-x86-64' <<<"$dump" || { log "$dll is not an x86-64 PE file"; ok=0; }
  local exports imports name
  exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
                 on && /^\t\[ *[0-9]+\] / { sub(/^\t\[ *[0-9]+\] /, ""); print; next }
                 on { on = 0 }' <<<"$dump")
  imports=$(awk '/^\tDLL Name: / { print $3 }' <<<"$dump")
  log "exports: $(tr '\n' ' ' <<<"$exports")"
  log "imports: $(tr '\n' ' ' <<<"$imports")"
  if [[ "$exports" != Tarn ]]; then
    log "the DLL must export Tarn alone, undecorated"
    ok=0
  fi
  while read -r name; do
    case "${name,,}" in
      kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll) ;;
      "${python_dll,,}") log "$python_dll is imported at load; it must be a delayed import"; ok=0 ;;
      *) log "unexpected import: $name"; ok=0 ;;
    esac
  done <<<"$imports"
  local symbols
  symbols=$("$tools-nm" "$dll")
  if ! grep -q " $delay_descriptor\$" <<<"$symbols"; then
    log "no delayed import descriptor ($delay_descriptor) in the DLL"
    ok=0
  elif ! grep -qaF "$python_dll" "$dll"; then
    log "the delayed import does not name $python_dll"
    ok=0
  else
    log "delayed import: $python_dll"
  fi
  ((ok)) || return 1
  log "$dll: exports and imports as they must be"
}

# --- The Windows tests under Wine -------------------------------------------------------------

# Runs the first build's tests (tests/windows) with ctest, each test program under Wine, in a
# fresh prefix whose crash debugger cannot start: with Wine's own, a crashing program exits 0
# and its test passes. A Linux TZ would reach the Windows programs and make the C runtime's
# local time disagree with Windows' own, so the programs get none. One wineserver serves the
# whole run: without it every test waits for Wine's background processes to let go of its
# output pipe.
run_wine_tests() {
  local out=$1 start=$SECONDS
  shift
  local versions=("$@")
  export WINEPREFIX=$out/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset TZ DISPLAY
  rm -rf "$WINEPREFIX"
  log "wine: a fresh prefix in $WINEPREFIX"
  "$wine" wineboot -i </dev/null >/dev/null 2>&1 || die "wine: wineboot failed"
  "$wineserver" -w
  "$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ \
    /d tarn-no-such-debugger.exe /f </dev/null >/dev/null 2>&1 || die "wine: cannot set the prefix's debugger"
  "$wineserver" -w
  "$wineserver" -p
  # shellcheck disable=SC2064
  trap "WINEPREFIX='$WINEPREFIX' '$wineserver' -k 2>/dev/null || true" EXIT
  "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
  log "wine: prefix ready in $((SECONDS - start))s"
  local rc=0
  ctest --test-dir "$out" --output-on-failure --no-tests=error -j"$jobs" --timeout 120 \
    ${TARN_CTEST_ARGS:+$TARN_CTEST_ARGS} || rc=$?
  # The bundles a modeller unzips, each checked, its tarn-host.exe loading its Tarn.dll here.
  "$here/package-windows.sh" --no-build --check "${versions[@]}" || rc=1
  "$wineserver" -k 2>/dev/null || true
  trap - EXIT
  log "wine: tests done in $((SECONDS - start))s"
  return "$rc"
}

main() {
  if [[ "${1:-}" == --check-dll ]]; then
    (($# == 3)) || die "usage: windows-dll.sh --check-dll DLL PYTHON_DLL"
    check_dll "$2" "$3"
    return
  fi
  run_tests=0
  if [[ "${1:-}" == --tests ]]; then
    run_tests=1
    shift
  fi
  local versions=("$@") version
  ((${#versions[@]})) || versions=(3.14 3.11)
  for version in "${versions[@]}"; do
    [[ -n "${build_root[$version]:-}" ]] || die "no Windows build for Python $version (known: ${!build_root[*]})"
  done
  command -v "$cxx" >/dev/null || die "no $cxx (scripts/setup-native.sh installs it)"
  "$cxx" --version | head -n 1
  mkdir -p "$cache/src"
  exec 8>"$cache/.lock"
  if ((run_tests)); then
    [[ -x "$wine" ]] || die "no $wine (scripts/setup-native.sh installs wine64)"
    flock 8
    gtest=$(googletest_prefix) || die "GoogleTest for Windows could not be built"
    flock -u 8
  fi
  local host=1 first=""
  for version in "${versions[@]}"; do
    log "===== Tarn.dll and tarn-host.exe for Python $version"
    build_one "$version" "$host"
    [[ -n "$first" ]] || first=$version
    host=0
  done
  if ((run_tests)); then
    log "===== The Windows tests under Wine (the build for Python $first)"
    run_wine_tests "$repo/build/windows-$first" "${versions[@]}"
  fi
}

# Read to the end before running, so that editing this file cannot disturb a run.
main "$@"; exit
