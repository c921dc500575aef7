#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build and test Tarn natively, to run the
# sanitizer build, the Windows DLL cross-build, and to create the target root.
# Does nothing (and needs neither root nor network) when everything is installed already.
set -euo pipefail

packages=(
  # Native build and tests (Python 3.11 + NumPy 1.24)
  g++ cmake make
  python3 python3.11-dev python3-numpy python3.11-venv
  # tarn-host run --plot (tests draw with it)
  python3-matplotlib
  nlohmann-json3-dev libgtest-dev
  # Type checking of the example scripts against scripting/tarn.pyi
  mypy
  # Windows DLL cross-build (scripts/windows-dll.sh): the posix-threads compiler, dlltool and
  # objdump, xz for the source tarballs
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 xz-utils
  # The Windows tests under Wine (scripts/windows-tests.sh); the zips of the Windows bundle
  wine64 zip unzip
  # Target root (Debian unstable) creation and use
  debootstrap debian-archive-keyring gpgv wget util-linux
  # Fuzzing with clang's sanitizers and libFuzzer, and symbolized reports
  clang libclang-rt-14-dev llvm-14
  # The benchmarks: the side-by-side pybind11 peer, the log's spdlog peer, instruction counts
  pybind11-dev libspdlog-dev valgrind
)

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != "installed" ]]; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "setup-native: all ${#packages[@]} packages installed"
  exit 0
fi

echo "setup-native: missing packages: ${missing[*]}"
if ((EUID != 0)); then
  echo "setup-native: run as root to install them" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
echo "setup-native: installed ${missing[*]}"
