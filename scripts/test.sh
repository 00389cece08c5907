#!/usr/bin/env bash
# Sets up, builds and runs every test: the Release build (unit, end-to-end and
# BOINC tests, with the CUDA backend compiled when nvcc is present), then a
# ThreadSanitizer build of the threaded tests (prime source, rendezvous,
# several workers).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
scripts/build.sh build
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

# ThreadSanitizer: the prime source and the driver's threads and rendezvous.
scripts/build.sh build-tsan -DKV_SANITIZE=thread -DKV_CUDA=OFF -DKV_BOINC=OFF -DKV_BENCH=OFF
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
   ctest --output-on-failure -j "$jobs" --timeout 900 -R 'PrimeSource|Driver|Rendezvous|Worker|Signal')
