#!/usr/bin/env bash
# Creates, or checks and reuses, the target root: a Debian unstable tree with CPython 3.14,
# NumPy 2 and the build tools, used by scripts/test.sh to build and test Tarn against the
# Python it ships with. It lives outside the repository:
#
#   TARN_TARGET_ROOT    the root (default /var/lib/tarn/target-root)
#   TARN_DEBIAN_MIRROR  the mirror for debootstrap (default: the Debian mirror this machine's
#                       apt uses, see scripts/debian-mirror.sh)
#
# A new root is built in a temporary directory beside the final one and renamed into place
# only once debootstrap has finished and the root has passed its checks; the stamp file
# .tarn-target-root inside it marks it complete. An interrupted run therefore never leaves a
# root that looks complete. Packages missing from an existing root are installed with
# apt-get inside it. Concurrent runs wait for each other on a lock file.
set -euo pipefail

root=${TARN_TARGET_ROOT:-/var/lib/tarn/target-root}
mirror=""  # found when a new root is built
suite=sid
python=/usr/bin/python3.14
stamp_name=.tarn-target-root

packages=(
  g++ cmake make
  python3.14-dev python3.14-venv python3-numpy python3-numpy-dev python3-matplotlib
  # PyYAML (C part and Python part), copied by the tests into a folder of the script's
  python3-yaml
  nlohmann-json3-dev libgtest-dev
  # The benchmarks: the side-by-side pybind11 peer, the log's spdlog peer, instruction counts
  pybind11-dev libspdlog-dev valgrind
  # Type checking of the example scripts against scripting/tarn.pyi
  mypy
)

here=$(dirname "$(realpath -e -- "${BASH_SOURCE[0]}")")
# shellcheck source=debian-mirror.sh
source "$here/debian-mirror.sh"
root=${root%/}
parent=$(dirname "$root")
name=$(basename "$root")

log() { echo "setup-target: $*"; }
die() { echo "setup-target: $*" >&2; exit 1; }

((EUID == 0)) || die "must run as root (debootstrap and chroot)"
[[ "$root" == /* && "$root" != / ]] || die "TARN_TARGET_ROOT must be an absolute path other than /"

# Commands inside a root (complete or not) go through in-target.sh, whose mounts vanish with it.
in_root() {
  local dir=$1
  shift
  TARN_TARGET_ROOT="$dir" "$here/in-target.sh" --env DEBIAN_FRONTEND=noninteractive -- "$@"
}

# Removes a directory tree that may still have file systems mounted below it (a debootstrap
# that was killed leaves /proc and /sys mounted). Those mounts are detached first, and the
# removal never crosses into another file system.
remove_tree() {
  local dir=$1 mnt
  [[ -e "$dir" ]] || return 0
  while read -r mnt; do
    umount -l "$mnt" || true
  done < <(awk -v d="$dir" '$5 == d || index($5, d "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r)
  if awk -v d="$dir" '$5 == d || index($5, d "/") == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    die "cannot remove $dir: file systems are still mounted below it"
  fi
  rm -rf --one-file-system -- "$dir"
}

# Prints the packages of the list that the root lacks.
missing_packages() {
  local dir=$1 pkg status
  for pkg in "${packages[@]}"; do
    status=$(chroot "$dir" dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == installed ]] || echo "$pkg"
  done
}

install_missing() {
  local dir=$1
  local -a missing
  mapfile -t missing < <(missing_packages "$dir")
  ((${#missing[@]} == 0)) && return 0
  log "installing into $dir: ${missing[*]}"
  # Unstable's Release files are valid for a week only; a root whose mirror (or a machine
  # whose clock) lags behind must still be able to install, as debootstrap could.
  in_root "$dir" apt-get -o Acquire::Check-Valid-Until=false update
  in_root "$dir" apt-get install -y --no-install-recommends "${missing[@]}"
  in_root "$dir" apt-get clean
}

# Fails unless the root has everything the target build needs: CPython 3.14 with its
# embedding library and headers, and NumPy 2 (with its C headers) importable by it.
check_root() {
  local dir=$1
  local -a missing
  mapfile -t missing < <(missing_packages "$dir")
  if ((${#missing[@]})); then
    echo "setup-target: $dir lacks packages: ${missing[*]}" >&2
    return 1
  fi
  [[ -x "$dir$python" ]] || { echo "setup-target: $dir has no $python" >&2; return 1; }
  chroot "$dir" "$python" - <<'EOF' || return 1
import os, sys, sysconfig
import numpy
problems = []
if sys.version_info[:2] != (3, 14):
    problems.append("python is %s, not 3.14" % sys.version.split()[0])
if int(numpy.__version__.split(".")[0]) != 2:
    problems.append("numpy is %s, not 2.x" % numpy.__version__)
if not os.path.isfile(os.path.join(numpy.get_include(), "numpy", "arrayobject.h")):
    problems.append("numpy C headers missing under " + numpy.get_include())
if not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    problems.append("Python.h missing")
libdir, ldlib = sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("LDLIBRARY")
if not os.path.exists(os.path.join(libdir, ldlib)):
    problems.append("embedding library %s missing in %s" % (ldlib, libdir))
if problems:
    sys.exit("setup-target: " + "; ".join(problems))
print("setup-target: python %s, numpy %s" % (sys.version.split()[0], numpy.__version__))
EOF
}

write_stamp() {
  local dir=$1
  {
    echo "suite=$suite"
    echo "mirror=${mirror:-$(debian_mirror 2>/dev/null || echo unknown)}"
    echo "created=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  } >"$dir/$stamp_name"
}

# Keeps daemons from being started by package scripts inside the root.
write_policy() {
  local dir=$1
  printf '#!/bin/sh\nexit 101\n' >"$dir/usr/sbin/policy-rc.d"
  chmod 755 "$dir/usr/sbin/policy-rc.d"
}

main() {
  mkdir -p "$parent"
  exec 9>"$parent/.$name.lock"
  if ! flock -n 9; then
    log "waiting for another setup of $root"
    flock 9
  fi

  # Leftovers of interrupted runs.
  local old
  for old in "$parent/$name".tmp.* "$parent/$name".old.*; do
    [[ -e "$old" ]] || continue
    log "removing leftover $old"
    remove_tree "$old"
  done

  if [[ -d "$root" && ! -f "$root/$stamp_name" ]]; then
    # Not made by this script, or made before the stamp existed: keep it if debootstrap
    # finished in it (apt works, dpkg has nothing half-installed), rebuild it otherwise.
    if [[ -x "$root/usr/bin/apt-get" && -s "$root/var/lib/dpkg/status" ]] &&
       audit=$(chroot "$root" dpkg --audit 2>&1) && [[ -z "$audit" ]]; then
      log "adopting existing root $root"
      write_policy "$root"
      install_missing "$root"
      check_root "$root" || die "existing root $root is unusable; remove it to have it rebuilt"
      write_stamp "$root"
      log "target root ready at $root"
      exit 0
    else
      log "existing root $root is incomplete; rebuilding it"
      mv -T -- "$root" "$parent/$name.old.$$"
      remove_tree "$parent/$name.old.$$"
    fi
  fi

  if [[ -f "$root/$stamp_name" ]]; then
    install_missing "$root"
    check_root "$root" || die "root $root fails its checks; remove it to have it rebuilt"
    log "target root ready at $root"
    exit 0
  fi

  mirror=$(debian_mirror) || die "no Debian mirror to build the root from"
  tmp=$(mktemp -d "$parent/$name.tmp.XXXXXX")
  chmod 755 "$tmp"  # it becomes the root directory of the tree
  trap 'remove_tree "$tmp"' EXIT
  log "building $root with debootstrap ($suite from $mirror); this takes a few minutes"
  include=$(IFS=,; echo "${packages[*]}")
  # In a private mount namespace, so that what debootstrap mounts disappears even if it is killed.
  unshare --mount --propagation private -- \
    debootstrap --variant=minbase --include="$include" "$suite" "$tmp" "$mirror"
  write_policy "$tmp"
  check_root "$tmp" || die "the new root fails its checks (kept nothing)"
  write_stamp "$tmp"
  mv -T -- "$tmp" "$root"
  trap - EXIT
  log "target root ready at $root"
}

# Read to the end before running, so that editing this file cannot disturb a run.
main "$@"; exit
