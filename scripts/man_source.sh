#!/usr/bin/env bash
# What help2man reads to build a man page, from the program named by
# KV_MAN_PROGRAM: for --help the program's own -h, without the version line
# that every run prints first, under an "Options:" heading and with each line
# indented (help2man takes options only from indented lines under such a
# heading); for --version the program's name and the version word of its own
# version line ("korvane-cuda cuda-0.2.3b"), so that the page is named after
# the program and its footer ("korvane-cuda cuda-0.2.3b", the date) stays short
# enough for man to set it whole.
set -euo pipefail
prog=${KV_MAN_PROGRAM:?KV_MAN_PROGRAM names the program}
case "${1:-}" in
  --help)
    # korvane-verify's help has its own "Usage:" lines and indented options.
    # (Its second usage line goes: the page's SYNOPSIS has both forms.)
    if [ "$(basename "$prog")" = korvane-verify ]; then "$prog" -h | sed '/^ *korvane-verify --compare/d'; exit; fi
    echo "Options:"; "$prog" -h | sed -e '1{/^korvane version /d;}' -e 's/^/  /' ;;
  --version) printf '%s %s\n' "$(basename "$prog")" "$("$prog" --version | sed -n '1s/^korvane version \([^ ]*\).*/\1/p')" ;;
  *) echo "usage: KV_MAN_PROGRAM=PROGRAM $0 --help|--version" >&2; exit 2 ;;
esac
