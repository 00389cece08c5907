#!/usr/bin/env bash
# Sets up, builds and runs a sieve with sensible defaults in run/: Proth
# numbers k*2^n+1 for odd k 1..10001 and n 64..2000, p from 2^40 to 2^40 + 10^9 (the default pmax).
# Extra arguments replace the defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
mkdir -p run
cd run
if [ $# -eq 0 ]; then
  set -- -k 1 -K 10001 -n 64 -N 2000 -p 1b40 -r 10
fi
exec ../build/korvane-cuda "$@"
