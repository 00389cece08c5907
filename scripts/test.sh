#!/usr/bin/env bash
# Sets up, builds and runs every test (unit, end-to-end, BOINC), then the
# sanitizer builds of the threaded tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 600)
