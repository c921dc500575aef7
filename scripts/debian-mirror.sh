#!/usr/bin/env bash
# The Debian mirror this machine's apt already uses, for the scripts that fetch from Debian
# themselves (debootstrap of the target root, source packages for the Windows build).
#
#   source scripts/debian-mirror.sh; mirror=$(debian_mirror)   # or run it: prints the mirror
#
# TARN_DEBIAN_MIRROR, when set, is used as it is. Otherwise the mirror is the first URI of a
# "deb" source, in apt's order (sources.list, then sources.list.d/ by name), that
# serves this machine's own release (VERSION_CODENAME of /etc/os-release, e.g. bookworm).
# That rules out the security archive and third-party repositories, whose suites differ.
# TARN_APT_DIR (default /etc/apt) is read instead of /etc/apt, TARN_OS_RELEASE instead of
# /etc/os-release.

# Prints "URI SUITE..." for every enabled "deb" source of one file, one-line or deb822 format.
debian_mirror_sources_of() {
  local file=$1
  case "$file" in
    *.list)
      # deb [option=value ...] URI SUITE [COMPONENT...]
      awk '{ sub(/#.*/, "") }
           $1 == "deb" {
             i = 2
             if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
             if (i + 1 <= NF) print $i, $(i + 1)
           }' "$file"
      ;;
    *.sources)
      # Stanzas of "Field: value" lines (continued on indented lines) separated by blank
      # lines; "Enabled: no" turns one off.
      awk 'function flush() {
             if (types ~ /(^| )deb( |$)/ && enabled != "no" && uris != "" && suites != "")
               { n = split(uris, u, " "); for (k = 1; k <= n; k++) print u[k], suites }
             types = uris = suites = enabled = ""
           }
           /^[ \t]*#/ { next }
           /^[ \t]*$/ { flush(); next }
           /^[ \t]/ { value = $0; gsub(/[ \t]+/, " ", value)  # a field continued
                      if (key == "uris") uris = uris value; else if (key == "suites") suites = suites value
                      next }
           { line = $0; key = tolower(line); sub(/:.*/, "", key)
             value = line; sub(/^[^:]*:[ \t]*/, "", value); gsub(/[ \t]+/, " ", value)
             if (key == "types") types = value
             else if (key == "uris") uris = value
             else if (key == "suites") suites = value
             else if (key == "enabled") enabled = tolower(value) }
           END { flush() }' "$file"
      ;;
  esac
}

# This machine's release, such as bookworm.
debian_codename() {
  local release=${TARN_OS_RELEASE:-/etc/os-release} codename
  # shellcheck disable=SC1090
  codename=$(. "$release" 2>/dev/null && echo "${VERSION_CODENAME:-}")
  if [[ -z "$codename" ]]; then
    echo "debian-mirror: no VERSION_CODENAME in $release" >&2
    return 1
  fi
  echo "$codename"
}

debian_mirror() {
  if [[ -n "${TARN_DEBIAN_MIRROR:-}" ]]; then
    echo "${TARN_DEBIAN_MIRROR%/}"
    return 0
  fi
  local apt_dir=${TARN_APT_DIR:-/etc/apt} codename file uri suites
  codename=$(debian_codename) || { echo "debian-mirror: set TARN_DEBIAN_MIRROR" >&2; return 1; }
  local files=()
  [[ -f "$apt_dir/sources.list" ]] && files+=("$apt_dir/sources.list")
  for file in "$apt_dir"/sources.list.d/*; do
    [[ -f "$file" && ( "$file" == *.list || "$file" == *.sources ) ]] && files+=("$file")
  done
  for file in ${files[@]+"${files[@]}"}; do
    while read -r uri suites; do
      if [[ " $suites " == *" $codename "* && "$uri" =~ ^(https?|ftp|file):// ]]; then
        echo "${uri%/}"
        return 0
      fi
    done < <(debian_mirror_sources_of "$file")
  done
  echo "debian-mirror: no apt source in $apt_dir serves $codename; set TARN_DEBIAN_MIRROR" >&2
  return 1
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  debian_mirror
fi
