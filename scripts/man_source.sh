#!/usr/bin/env bash
# What help2man reads to build a man page, from the program named by
# KV_MAN_PROGRAM: for --help the program's own -h, without the version line
# that every run prints first, under an "Options:" heading and with each line
# indented (help2man takes options only from indented lines under such a
# heading); for --version the program's name and
# then its own version line, so that the page is named after the program.
set -euo pipefail
prog=${KV_MAN_PROGRAM:?KV_MAN_PROGRAM names the program}
case "${1:-}" in
  --help) echo "Options:"; "$prog" -h | sed -e '1{/^korvane version /d;}' -e 's/^/  /' ;;
  --version) printf '%s ' "$(basename "$prog")"; "$prog" --version ;;
  *) echo "usage: KV_MAN_PROGRAM=PROGRAM $0 --help|--version" >&2; exit 2 ;;
esac
