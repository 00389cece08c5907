#!/usr/bin/env bash
# Assembles every file of a BOINC app version of korvane-cuda-boinc in DIR:
# the program and each shared library it loads that a volunteer's host may
# lack (every one outside the C and C++ run-time of a base system: today
# libboinc_api.so.7 and libboinc.so.7), each under its soname, which is the
# name the program looks for beside itself ($ORIGIN). Prints the files, one a
# line, the program first; with --version-xml also writes DIR/version.xml for
# the project's update_versions.
#   scripts/boinc-app.sh [--version-xml] DIR [PROGRAM]
# PROGRAM defaults to build/korvane-cuda-boinc of this source tree; DIR and
# PROGRAM are taken relative to the current directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

version_xml=0
if [ "${1:-}" = "--version-xml" ]; then
  version_xml=1
  shift
fi
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 [--version-xml] DIR [PROGRAM]" >&2
  exit 2
fi
dir=$1
program=${2:-$root/build/korvane-cuda-boinc}
[ -x "$program" ] || { echo "$0: no program at $program (scripts/build.sh build first)" >&2; exit 1; }
name=$(basename "$program")

# The libraries every Linux host that runs BOINC has: the C library and its
# parts, the dynamic loader, and GCC's C++ run-time (the BOINC libraries
# need it too). The floors of their versions are in docs/guide.md.
base_system='^(linux-vdso\.so\.[0-9]+|ld-linux-x86-64\.so\.2|libc\.so\.6|libm\.so\.6|libdl\.so\.2|libpthread\.so\.0|librt\.so\.1|libstdc\+\+\.so\.6|libgcc_s\.so\.1)$'

mkdir -p "$dir"
cp -f "$program" "$dir/$name"
chmod 755 "$dir/$name"
files=("$name")
missing=0
# ldd lists each library once, with the transitive ones (libboinc under libboinc_api).
while read -r soname arrow path _; do
  [ "$arrow" = "=>" ] || continue
  [[ "$soname" =~ $base_system ]] && continue
  if [ "$path" = "not" ]; then
    echo "$0: $soname not found" >&2
    missing=1
    continue
  fi
  # A library already beside the program (a DIR assembled before) is kept.
  if [ "$(realpath "$path")" != "$(realpath -m "$dir/$soname")" ]; then
    cp -fL "$path" "$dir/$soname"
  fi
  chmod 644 "$dir/$soname"
  files+=("$soname")
done < <(ldd "$dir/$name")
[ "$missing" = 0 ] || exit 1

if [ "$version_xml" = 1 ]; then
  {
    echo "<version>"
    echo "  <file>"
    echo "    <physical_name>$name</physical_name>"
    echo "    <main_program/>"
    echo "  </file>"
    for f in "${files[@]:1}"; do
      echo "  <file>"
      echo "    <physical_name>$f</physical_name>"
      echo "  </file>"
    done
    echo "</version>"
  } > "$dir/version.xml"
fi
printf '%s\n' "${files[@]}"
