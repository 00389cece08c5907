#!/usr/bin/env bash
# The layering check: the rooms stand in order from the base up, and a file
# may include only headers of its own room or of rooms below it. Order:
#   base < primes < gpu (gpu/kernels < gpu/runtime.h < gpu/host, gpu/cuda,
#   gpu/opencl < gpu/engine) < search < boinc < driver;
# the backends (gpu/host, gpu/cuda, gpu/opencl) stand side by side and
# include nothing of each other;
# verify/ uses base/ only and no room uses verify/. tests/ and bench/ are
# exempt. Every include that runs up or across is named with its file, and
# the rooms' graph of includes must have no circle.
# Usage: scripts/check_layers.sh [source root]
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

# The room of a path, and its rank; the empty room is outside the rooms.
room_of() {
  case $1 in
    base/*) echo base ;;
    primes/*) echo primes ;;
    gpu/kernels/*) echo gpu/kernels ;;
    gpu/host/*) echo gpu/host ;;
    gpu/cuda/*) echo gpu/cuda ;;
    gpu/opencl/*) echo gpu/opencl ;;
    gpu/engine/*) echo gpu/engine ;;
    gpu/*/*) echo gpu/unknown ;;
    gpu/*) echo gpu/runtime ;;
    search/*) echo search ;;
    boinc/*) echo boinc ;;
    driver/*) echo driver ;;
    verify/*) echo verify ;;
    *) echo "" ;;
  esac
}
rank_of() {
  case $1 in
    base) echo 0 ;;
    primes) echo 10 ;;
    gpu/kernels) echo 20 ;;
    gpu/runtime) echo 21 ;;
    gpu/host | gpu/cuda | gpu/opencl) echo 22 ;;
    gpu/engine) echo 23 ;;
    search) echo 30 ;;
    boinc) echo 40 ;;
    driver) echo 50 ;;
    *) echo -1 ;;
  esac
}

# Whether room $1 may include a header of room $2.
allowed() {
  local from=$1 to=$2
  [ "$from" = "$to" ] && return 0
  if [ "$from" = gpu/unknown ] || [ "$to" = gpu/unknown ] || [ "$to" = verify ]; then return 1; fi
  if [ "$from" = verify ]; then [ "$to" = base ]; return; fi
  [ "$(rank_of "$to")" -lt "$(rank_of "$from")" ]
}

failures=0
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
while IFS= read -r file; do
  from=$(room_of "$file")
  while IFS= read -r line; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$line")
    # An include without a directory names a file beside this one.
    case $target in */*) ;; *) target=$(dirname "$file")/$target ;; esac
    to=$(room_of "$target")
    case $target in tests/* | bench/*) to=exempt ;; esac
    [ -z "$to" ] && continue # outside the tree (a library's header)
    if [ "$to" = exempt ] || ! allowed "$from" "$to"; then
      echo "check_layers: $file includes \"$target\": $from may not use ${to/exempt/$target}" >&2
      failures=$((failures + 1))
    fi
    if [ "$from" != "$to" ] && [ "$to" != exempt ]; then echo "$from $to" >>"$edges"; fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find base primes gpu search boinc driver verify -type f \
           \( -name '*.h' -o -name '*.cpp' -o -name '*.cu' -o -name '*.cuh' \) | sort)

# A circle between rooms (tsort names it); with the order above there is
# none, so this guards the order itself.
if ! sort -u "$edges" | tsort >/dev/null 2>"$edges.loop"; then
  echo "check_layers: the rooms include each other in a circle:" >&2
  cat "$edges.loop" >&2
  failures=$((failures + 1))
fi
rm -f "$edges.loop"

if [ "$failures" -gt 0 ]; then
  echo "check_layers: $failures include(s) against the order of the rooms" >&2
  exit 1
fi
echo "check_layers: every include runs down or within its room"
