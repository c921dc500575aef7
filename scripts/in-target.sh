#!/usr/bin/env bash
# Runs a command inside the target root (Debian unstable, CPython 3.14, NumPy 2).
#
#   scripts/in-target.sh [--bind DIR]... [--env NAME=VALUE]... [--] COMMAND [ARG...]
#
# The command runs as root in a private mount namespace in which /proc, /dev, a fresh
# /tmp and /dev/shm, the host's resolv.conf and every --bind DIR (at the same path as
# outside) are mounted. All of these mounts belong to that namespace only, so they vanish
# when the command ends, however it ends; nothing is left mounted in the root.
# The environment inside is clean: PATH, HOME, LANG, TERM, CI and the --env variables.
#
# Example: scripts/in-target.sh --bind "$PWD" -- bash -c "cd '$PWD' && exec bash"
set -euo pipefail

root=${TARN_TARGET_ROOT:-/var/lib/tarn/target-root}

usage() { sed -n '2,12s/^# \{0,1\}//p' "$0"; }

binds=()
envs=()
inside=0
while (($#)); do
  case "$1" in
    --bind) binds+=("$(realpath -e -- "$2")"); shift 2 ;;
    --env) envs+=("$2"); shift 2 ;;
    --inside-namespace) inside=1; shift ;;
    -h|--help) usage; exit 0 ;;
    --) shift; break ;;
    -*) echo "in-target: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) break ;;
  esac
done
if (($# == 0)); then
  usage >&2
  exit 2
fi

if ((EUID != 0)); then
  echo "in-target: must run as root (chroot and mounts)" >&2
  exit 1
fi
if [[ ! -x "$root/usr/bin/env" ]]; then
  echo "in-target: no target root at $root (run scripts/setup-target.sh)" >&2
  exit 1
fi

if ((inside == 0)); then
  # Re-run this script in a new mount namespace whose mounts do not propagate back.
  args=()
  for b in ${binds[@]+"${binds[@]}"}; do args+=(--bind "$b"); done
  for e in ${envs[@]+"${envs[@]}"}; do args+=(--env "$e"); done
  exec unshare --mount --propagation private -- "$BASH" "$(realpath -e -- "$0")" --inside-namespace "${args[@]}" -- "$@"
fi

mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
if [[ -d "$root/dev/shm" ]]; then
  mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
fi
mount -t tmpfs -o mode=1777,nosuid,nodev tmp "$root/tmp"
if [[ -f /etc/resolv.conf && -f "$root/etc/resolv.conf" && ! -L "$root/etc/resolv.conf" ]]; then
  mount --bind /etc/resolv.conf "$root/etc/resolv.conf"
fi
for b in ${binds[@]+"${binds[@]}"}; do
  if [[ "$b" == / ]]; then
    echo "in-target: refusing to bind the whole file system" >&2
    exit 1
  fi
  mkdir -p "$root$b"
  mount --bind "$b" "$root$b"
done

exec chroot "$root" /usr/bin/env -i \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" CI="${CI:-}" \
  ${envs[@]+"${envs[@]}"} "$@"
